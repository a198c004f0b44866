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
#include "http/listed_response_parser.hpp"

namespace kolvi::http {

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
