#pragma once
// The one form of every refusal of the gateway and the relay: a status and a fixed sentence as
// a short plain-text answer that is neither cached nor followed by a referrer. Brings in Beast.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "http/server.hpp"

namespace kolvi::http {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A refusal: the status, the fixed plain-text headers and the sentence as the body.
Response plain_refusal(unsigned status, std::string_view sentence);
// Answers the exchange with that refusal.
boost::asio::awaitable<void> refuse(HttpExchange& exchange, unsigned status, std::string_view sentence);

}  // namespace kolvi::http
