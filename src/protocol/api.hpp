#pragma once
// Calls to the web app: the API context (checked app origin, credential, shared HTTP client)
// and the POST of a CliRequest to <origin>/api/cli.
//
//   ApiContext ctx = api_context_new(Url::parse("https://app.example"), token);
//   const CliRequest start = req::Start{.project_id = id};
//   Lease lease = co_await api_post<Lease>(ctx, start);
//   const CliRequest stop = req::Stop{.lease_id = lease.lease_id};
//   co_await api_send(ctx, stop);
//
// A call fails with exactly one of: Error "Could not reach the kolvi app" (nothing usable came
// back; the cause is the HTTP client's), Error "Invalid response from kolvi" (a 2xx whose body
// could not be read or decoded), or Rejected (any other status, with the app's message or
// "The kolvi app returned 500 Internal Server Error"). Calls never block an Asio thread, any
// number may run at once, and cancelling the awaiting coroutine abandons the transfer.
//
// The request and context are borrowed until the call completes, so both must be named values
// that outlive the co_await; temporaries do not compile. Besides the lifetime (a coroutine
// starts only when awaited, and may be spawned), GCC 12 destroys the members of a brace-built
// aggregate temporary inside a co_await expression twice.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/url.hpp"
#include "protocol/cli_request.hpp"
#include "protocol/records.hpp"

namespace kolvi::protocol {

// The HTTP client of the web app: a curl multi handle on a thread of its own, with a shared
// connection pool. Opaque; shared by every copy of a context.
class HttpClient;

struct ApiContext {
  Url origin;
  std::optional<std::string> token;
  std::shared_ptr<HttpClient> client;
};

// Checks the origin (a bare origin; https, or http on localhost, 127.0.0.1 or [::1]) and builds
// the client. Throws Error "Use the kolvi app origin, without a path or credentials" or
// "The kolvi app must use HTTPS outside localhost", or the client's own build error.
ApiContext api_context_new(Url origin, std::optional<std::string> credential);

// A credential can be sent as "Bearer ..." only without control bytes (tab allowed); a call
// with one fails before anything is sent.
bool credential_fits_header(std::string_view credential) noexcept;

// The Mozilla root set embedded at build time (PEM), the only roots the system trusts.
std::string_view builtin_root_certificates() noexcept;
// The roots clients trust now: the built-in set plus any added for tests (PEM).
std::string trusted_root_certificates();

// The most values an answer read as any JSON value may hold. Such an answer goes to the
// feedback widget, a few values for each ticket or comment; once read, each value costs up to a
// hundred bytes whatever its text, so the byte bound alone would let one answer cost 500 MiB.
inline constexpr std::size_t kMaxAnswerValues = 262'144;

namespace detail {
// One call: the body of a 2xx answer, or throws one of the three failures.
boost::asio::awaitable<std::string> api_call(const ApiContext& ctx, const CliRequest& request);
// Decodes a 2xx body as T; a failure becomes "Invalid response from kolvi".
template <class T>
T decode_answer(std::string_view body) {
  try {
    if constexpr (std::is_same_v<T, Json>) return read_json(body, kMaxAnswerValues);
    else return read_record<T>(body);
  } catch (const Error& e) {
    throw Error::wrap("Invalid response from kolvi", e);
  }
}
}  // namespace detail

// POSTs the request and reads the answer as T (a record of records.hpp, or Json for any value).
template <class T>
boost::asio::awaitable<T> api_post(const ApiContext& ctx, const CliRequest& request) {
  std::string body = co_await detail::api_call(ctx, request);
  co_return detail::decode_answer<T>(body);
}

// POSTs the request and checks that it succeeded (the answer must still be JSON).
boost::asio::awaitable<void> api_send(const ApiContext& ctx, const CliRequest& request);

// Temporaries are refused (see the top of this file): name the request and the context.
template <class T>
boost::asio::awaitable<T> api_post(const ApiContext&, CliRequest&&) = delete;
template <class T>
boost::asio::awaitable<T> api_post(ApiContext&&, const CliRequest&) = delete;
boost::asio::awaitable<void> api_send(const ApiContext&, CliRequest&&) = delete;
boost::asio::awaitable<void> api_send(ApiContext&&, const CliRequest&) = delete;

namespace testing {
// Adds PEM roots to the built-in set for clients built afterwards. For unit tests only: the
// kolvi program never calls it, and no option or environment variable reaches it.
void add_root_certificates_for_tests(std::string pem);
}  // namespace testing

}  // namespace kolvi::protocol
