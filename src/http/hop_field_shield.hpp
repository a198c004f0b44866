#pragma once
// Beast's request parser refuses a head whose Connection or Proxy-Connection value is not a
// clean token list, before any handler can judge it. Such values are ours to judge: they are
// hop-by-hop headers, and tokens that do not parse name nothing. The shield stands before the
// parser: it blanks the value of each such field line in the read buffer before the parser
// sees it, and puts the value back into the parsed head afterwards, in its place. Every other
// check of the parser stays as it is; a value with bytes the parser refuses is left to it.
//
//   HopFieldShield shield;
//   for each read: shield.scan(buffer data, size); n = parser.put(buffer data);
//                  consume n; shield.consumed(n);
//   once the head is parsed: shield.restore(parser.get());
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::beast::http {
template <class Allocator>
class basic_fields;
using fields = basic_fields<std::allocator<char>>;
}  // namespace boost::beast::http

namespace kolvi::http {

class HopFieldShield {
 public:
  // Examines the complete lines of the head in `data` that it has not seen yet; `data` begins
  // where the parser stands. Work is linear in the bytes added since the last call.
  void scan(char* data, std::size_t size);
  // The parser took `n` bytes from the front.
  void consumed(std::size_t n);
  // Puts the blanked values back; the order of the fields is kept.
  void restore(boost::beast::http::fields& fields) const;

 private:
  void examine(char* field, std::size_t size);

  enum class At { start_line, fields, done };
  struct Seen {
    bool proxy;                         // proxy-connection rather than connection
    std::optional<std::string> hidden;  // the value, when it was blanked
  };
  At at_ = At::start_line;
  std::size_t pos_ = 0;    // start of the first line not examined yet
  std::size_t probe_ = 0;  // where the search for that line's end goes on
  // Every connection and proxy-connection line, in order: the usual one or two without a heap block.
  boost::container::small_vector<Seen, 2> seen_;
  bool any_hidden_ = false;
};

}  // namespace kolvi::http
