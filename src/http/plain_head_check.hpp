#pragma once
// The one-pass head readers against Beast's parsers on the same bytes, for the unit test and the
// fuzz target.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/hop_field_shield.hpp"
#include "http/plain_head.hpp"

namespace kolvi::http::plain_head_check {

inline void expect(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("one-pass reader and parser differ: ") + what);
}

// Whether the one-pass reader took the head at the start of `data`. When it did, the parser must
// take the same bytes and read the same head, length and body; a difference throws.
inline bool compare_with_parser(std::string_view data, std::size_t limit, bool head_request) {
  ListedResponseHead ours;
  const auto plain = read_plain_response_head(data, limit, head_request, ours);
  ListedResponseHead theirs;
  ListedResponseParser parser(theirs);
  parser.header_limit(static_cast<std::uint32_t>(limit));
  parser.body_limit(boost::none);
  parser.skip(head_request);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (!plain) return false;
  expect(!ec && parser.is_header_done(), "the parser refused the head");
  expect(used == plain->size, "head size");
  expect(ours.status == theirs.status && ours.version == theirs.version && ours.reason == theirs.reason, "status line");
  const auto& a = ours.fields.fields();
  const auto& b = theirs.fields.fields();
  expect(a.size() == b.size(), "field count");
  for (std::size_t i = 0; i < a.size(); ++i) {
    expect(a[i].id == b[i].id, "field code");
    expect(ours.fields.name(a[i]) == theirs.fields.name(b[i]), "field name");
    expect(ours.fields.value(a[i]) == theirs.fields.value(b[i]), "field value");
  }
  const auto length = parser.content_length();
  expect(plain->content_length.has_value() == length.has_value() && (!length || *length == *plain->content_length),
         "content length");
  expect(!parser.chunked(), "chunked");
  expect(plain->has_body == !parser.is_done(), "body");
  return true;
}

// Whether the one-pass reader took the request head at the start of `data`. When it did, the
// parser, with the shield before it as the serving loop has it, must take the same bytes and
// read the same head, with no body; a difference throws.
inline bool compare_request_with_parser(std::string_view data, std::size_t limit) {
  boost::beast::http::request_header<> ours;
  const auto plain = read_plain_request_head(data, limit, ours);
  std::string bytes(data);  // the shield blanks values in place
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limit));
  parser.body_limit(boost::none);
  HopFieldShield shield;
  shield.scan(bytes.data(), bytes.size());
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (!plain) return false;
  expect(!ec && parser.is_header_done(), "the parser refused the head");
  shield.consumed(used);
  shield.restore(parser.get());
  expect(used == *plain, "head size");
  const auto& theirs = parser.get();
  expect(ours.method() == theirs.method() && ours.method_string() == theirs.method_string(), "method");
  expect(ours.target() == theirs.target() && ours.version() == theirs.version(), "target, version");
  auto a = ours.begin();
  auto b = theirs.begin();
  for (; a != ours.end() && b != theirs.end(); ++a, ++b) {
    expect(a->name() == b->name(), "field code");
    expect(a->name_string() == b->name_string(), "field name");
    expect(a->value() == b->value(), "field value");
  }
  expect(a == ours.end() && b == theirs.end(), "field count");
  expect(parser.is_done(), "body");
  return true;
}

}  // namespace kolvi::http::plain_head_check
