#pragma once
// Keeping same-origin traffic same-origin across the gateway. The local app sees its own address
// as Host while the browser sees the public preview origin, so the two rewrites below translate
// between them: Origin on the way in, the app's own absolute locations on the way out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace kolvi::gateway {

// The Host the local app sees: "localhost:3000" for a loopback address, the name under which dev
// servers print their own address and the one host their origin checks let in by default;
// another address as its text.
std::string local_app_host(const http::TcpEndpoint& app_addr);

// "http://" + the Host the local app sees, e.g. "http://localhost:3000".
std::string local_app_origin(const http::TcpEndpoint& app_addr);

// When the first `origin` value is visible text and exactly `public_origin`, every `origin`
// value becomes `local_origin`; any other origin (another site, "null", another port) stays.
// The same for a `referer` on the preview's origin (see local_referer), set after the origin.
void rewrite_request_origin(http::HeaderMap& headers, std::string_view public_origin, std::string_view local_origin);

// A page of the preview as the app names it: `referer` on `public_origin` ("https://p.example/a?b")
// becomes the same path on `local_origin` ("http://localhost:3000/a?b"); apps that send a
// visitor back to where a form was posted from check that it names their own host. None for
// another origin or a value that is not visible text.
std::optional<std::string> local_referer(std::string_view referer, std::string_view public_origin,
                                         std::string_view local_origin);

// The public location for one `location` or `content-location` value: an absolute http URL on
// 127.0.0.1, localhost or [::1] with the app's port becomes `public_origin` with the same path,
// query and fragment. None when the value stays as it is (relative, another host or port, not
// visible text).
std::optional<std::string> public_location(std::string_view value, std::uint16_t app_port,
                                           std::string_view public_origin);

// Applies `public_location` to every `location` and `content-location` value of an answer.
void rewrite_local_locations(http::FieldList& fields, std::uint16_t app_port, std::string_view public_origin);

}  // namespace kolvi::gateway
