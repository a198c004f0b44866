/*
 * Builds a refusal as a complete plain-text response, and sends it through the exchange's respond,
 * which adds the content length, version and keep-alive before writing.
 */
#include "http/refusal.hpp"

namespace kolvi::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<void> refuse(HttpExchange& exchange, unsigned status, std::string_view sentence) {
  Response res = plain_refusal(status, sentence);
  co_await exchange.respond(res);
}

Response plain_refusal(unsigned status, std::string_view sentence) {
  // 11 means HTTP/1.1, matching the version respond sets again.
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("referrer-policy", "no-referrer");
  res.body() = std::string(sentence);
  return res;
}

}  // namespace kolvi::http
