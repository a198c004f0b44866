#pragma once
// Message heads as the bytes that go on the wire: the start line, every field in the map's
// order as "Name: value", and the empty line. Byte for byte what Beast's serializer writes, in
// one buffer of the caller's, so an answer goes out in one write without the serializer's
// buffer sequences. Field values are written as stored: whoever set them has checked them.
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kolvi::http {

void append_head_text(std::string& out, const boost::beast::http::response_header<>& head);
void append_head_text(std::string& out, const boost::beast::http::request_header<>& head);

// "Name: value" and its line end, as the heads above write each field.
inline void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ", 2);
  out.append(value);
  out.append("\r\n", 2);
}

// The characters of tokens (RFC 7230 tchar): field names, methods, the items of token lists.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Whether the token list `value` names `token` (ignoring case), as Beast's token_list::exists
// reads it; a value that is one token alone, the usual "keep-alive" or "close", is compared
// without parsing the list.
bool lists_token(std::string_view value, std::string_view token);

// A head's fields as a flat list, kept in the order Beast's map keeps them (the values of one
// name together, where the name first came) and changed as the map's insert, set and erase
// change it, without a node, a tree insert and a heap block per field. For heads that are read
// once, changed a little and written: an app's answer on its way to the browser.
class FieldList {
 public:
  using Id = boost::beast::http::field;
  struct Field {
    Id id;
    std::uint32_t name_at;
    std::uint32_t name_size;
    std::uint32_t value_at;
    std::uint32_t value_size;
  };

  void clear() {
    bytes_.clear();
    fields_.clear();
    seen_.reset();
    others_ = 0;
    other_names_.clear();
  }
  // Room for `fields` fields of `bytes` name and value bytes in all, for a list built once.
  void reserve(std::size_t fields, std::size_t bytes) {
    fields_.reserve(fields);
    bytes_.reserve(bytes);
  }
  const std::vector<Field>& fields() const { return fields_; }
  std::size_t capacity() const { return bytes_.capacity(); }
  std::string_view name(const Field& f) const { return {bytes_.data() + f.name_at, f.name_size}; }
  std::string_view value(const Field& f) const { return {bytes_.data() + f.value_at, f.value_size}; }

  // As the map's insert: after the last field of the same name (in any case), else last. The
  // value is stored trimmed of spaces and tabs, as the map stores it; sizes the map refuses
  // throw std::length_error as it does.
  void insert(Id id, std::string_view name, std::string_view value);
  void insert(Id id, std::string_view value) { insert(id, boost::beast::http::to_string(id), value); }
  // As the map's set: every field of the name goes, the new one comes last.
  void set(Id id, std::string_view value);
  // Every field whose name equals `name` ignoring case.
  void erase(std::string_view name);
  void erase(Id id);
  template <class Pred>
  void erase_if(Pred&& pred) {
    std::erase_if(fields_, [&](const Field& f) { return pred(f); });
  }
  // The first value of a name, as the map's operator[] and find give it.
  std::optional<std::string_view> first(Id id) const;
  // As the message's keep_alive() and chunked() read the head.
  bool keep_alive(unsigned version) const;
  bool chunked() const;
  // As the message's keep_alive(bool), chunked(true) and content_length(n) change it.
  void set_keep_alive(unsigned version, bool keep_alive);
  void set_chunked();
  void set_content_length(std::uint64_t length);

 private:
  bool same_name(const Field& f, Id id, std::string_view name) const;
  std::string bytes_;
  std::vector<Field> fields_;
  // Known names inserted since the last clear, and how many fields of other names: a name not
  // seen yet goes last without a search for its repeats.
  std::bitset<512> seen_;
  std::size_t others_ = 0;
  // Past a few fields of other names, those names folded to lower case (erased ones kept: a
  // search then finds nothing): a long head of distinct names costs no search per field.
  std::unordered_set<std::string> other_names_;
  bool may_repeat_other(std::string_view name);
};

// A response head over a FieldList: what the app's answer becomes on its way to the browser.
struct ListedResponseHead {
  unsigned status = 200;
  unsigned version = 11;
  std::string reason;  // the app's own; empty for the usual one
  FieldList fields;
};

void append_head_text(std::string& out, const ListedResponseHead& head);

// Chunked framing as Beast's serializer writes it: "<size in hex>\r\n" before a chunk's data
// (written into `line`), "\r\n" after it, and the last chunk.
std::string_view chunk_size_line(std::array<char, 20>& line, std::size_t size);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace kolvi::http
