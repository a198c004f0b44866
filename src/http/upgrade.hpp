#pragma once
// The checks of a WebSocket opening request. Brings in Beast.
#include <boost/beast/http/message.hpp>

namespace kolvi::http {

// The checks the WebSocket server would apply, made first so that our sentence is the only
// refusal a browser can get.
bool acceptable_upgrade(const boost::beast::http::request_header<>& req);

}  // namespace kolvi::http
