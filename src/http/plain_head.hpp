#pragma once
// Message heads read in one pass where they are plain: whole in the buffer, field lines without
// folds or control bytes, and a framing nobody can read two ways. Such a head is taken only when
// Beast's parser takes it too, and read exactly as the parser reads it; anything else is left
// to the parser and its checks. This header brings in Beast's parser: include it from .cpp
// files only.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/head_text.hpp"

namespace kolvi::http {

// Beast's response parser with the fields going into a FieldList rather than a map and the body
// into the caller's room, as a buffer_body takes it: no heap block per field.
class ListedResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ListedResponseParser(ListedResponseHead& head) : head_(head) {}
  ListedResponseHead& head() { return head_; }
  // Where the next body bytes go; both move on as bytes are taken. Without room, the parser
  // stops at the body with need_buffer.
  struct {
    void* data = nullptr;
    std::size_t size = 0;
  } body;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code&) override;
  void on_field_impl(boost::beast::http::field id, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override { return take(data, ec); }
  void on_finish_impl(error_code& ec) override { ec = {}; }
  std::size_t take(string_view data, error_code& ec);

  ListedResponseHead& head_;
};

// What the one-pass reader found besides the head.
struct PlainResponseHead {
  std::size_t size;                             // bytes of the head, its empty line included
  std::optional<std::uint64_t> content_length;  // as the parser's content_length() gives it
  bool has_body;                                // false: the answer ends with its head
};

// Reads the head at the start of `data` into `head` when it is whole, at most `limit` bytes,
// final (not 1xx), and plain: field lines without folds or control bytes, valid connection
// values, no transfer-encoding, at most one content-length (digits alone), and a length unless
// the answer has no body (a HEAD request, 204, 304). Otherwise nullopt, and `head` is to be
// read by the parser (it may have been changed).
std::optional<PlainResponseHead> read_plain_response_head(std::string_view data, std::size_t limit,
                                                          bool head_request, ListedResponseHead& head);

// Reads the request head at the start of `data` into `head` (which must be empty) when it is
// whole, at most `limit` bytes, plain, and announces no body (neither content-length nor
// transfer-encoding): its size in bytes, else nullopt, and the head is the parser's to read.
// Connection and proxy-connection values need not be clean token lists: the serving loop takes
// those whole (see HopFieldShield).
std::optional<std::size_t> read_plain_request_head(std::string_view data, std::size_t limit,
                                                   boost::beast::http::request_header<>& head);

}  // namespace kolvi::http
