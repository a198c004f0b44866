// Fuzzes the one-pass head readers against Beast's parsers: whatever head a reader takes, the
// parser (for requests with the shield before it, as the serving loop has it) must take and read
// the same way. The first byte picks request or response, the head limit, and for a response
// whether the request was HEAD.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/plain_head_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = (data[0] & 2) ? 64 : 256 * 1024;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 4)
    kolvi::http::plain_head_check::compare_request_with_parser(input, limit);
  else
    kolvi::http::plain_head_check::compare_with_parser(input, limit, data[0] & 1);
  return 0;
}
