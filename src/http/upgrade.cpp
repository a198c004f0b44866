/*
 * Decides whether a request head is an acceptable WebSocket opening. It must be a GET on HTTP/1.0
 * or 1.1 whose Connection lists upgrade and whose Upgrade lists websocket, with a non-empty key of
 * at most 24 characters and a version of exactly "13".
 */
#include "http/upgrade.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string>

#include "base/ascii.hpp"

namespace kolvi::http {

namespace bhttp = boost::beast::http;

bool acceptable_upgrade(const bhttp::request_header<>& req) {
  if (req.method() != bhttp::verb::get || req.version() < 10 || req.version() > 11) return false;
  auto connection = req[bhttp::field::connection];
  std::string lower(connection);
  for (auto& c : lower) c = ascii_lower(c);
  if (lower.find("upgrade") == std::string::npos || !bhttp::token_list{connection}.exists("upgrade")) return false;
  if (!bhttp::token_list{req[bhttp::field::upgrade]}.exists("websocket")) return false;
  auto key = req[bhttp::field::sec_websocket_key];
  if (key.empty() || key.size() > 24) return false;
  return req[bhttp::field::sec_websocket_version] == "13";
}

}  // namespace kolvi::http
