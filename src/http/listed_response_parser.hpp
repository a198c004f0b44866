#pragma once
// A response parser that keeps the head in a field list instead of Beast's map: Beast's parser
// reads and checks the answer as ever, and each field it reports goes into the list (no node,
// tree insert or heap block per field). The body goes into room the caller names, as
// buffer_body takes it. Brings in Beast: for .cpp files.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "http/head_text.hpp"

namespace kolvi::http {

class ListedResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ListedResponseParser(ListedResponseHead& head) : head_(head) {}
  ListedResponseHead& head() { return head_; }
  // Where the next body bytes go; both move on as bytes are taken. With no room, a read stops
  // with need_buffer.
  struct {
    void* data = nullptr;
    std::size_t size = 0;
  } body;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    head_.status = static_cast<unsigned>(code);
    head_.version = static_cast<unsigned>(version);
    head_.reason.assign(reason.data(), reason.size());
    head_.fields.clear();
  }
  void on_field_impl(boost::beast::http::field id, string_view name, string_view value, error_code&) override {
    // A chunked body's trailer fields come after the head was judged and passed on: taken into
    // it, they would reach the browser unfiltered (a cookie, a length). They are dropped.
    if (is_header_done()) return;
    head_.fields.insert(id, {name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override { return take(data, ec); }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t take(string_view data, error_code& ec) {
    if (!body.data) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size, data.size());
    if (n > 0) std::memcpy(body.data, data.data(), n);
    body.data = static_cast<char*>(body.data) + n;
    body.size -= n;
    if (n == data.size())
      ec = {};
    else
      ec = boost::beast::http::error::need_buffer;
    return n;
  }

  ListedResponseHead& head_;
};

}  // namespace kolvi::http
