#pragma once
// Strict JSON records: the answers of the web app, and a reader that other messages reuse.
//
// A record is a struct plus a RecordTraits specialisation naming its members in wire order:
//
//   struct Greeting {
//     std::string text;                    // required text
//     std::optional<std::string> mood;     // optional: absent or null reads as nullopt
//     uint8_t version = 1;                 // required unless a default is given (below)
//   };
//   template <> struct RecordTraits<Greeting> {
//     static constexpr std::string_view name = "Greeting";   // "struct Greeting" in errors
//     static auto members() {
//       return std::tuple{member("text", &Greeting::text),
//                         member("mood", &Greeting::mood),
//                         member_or("version", &Greeting::version, uint8_t{1})};
//     }
//   };
//   Greeting g = read_record<Greeting>(payload);   // throws kolvi::Error "... at line 1 column 7"
//
// Member types with a reader: std::string, std::optional<T>, bool, uint8_t, uint16_t, uint64_t,
// kolvi::Uuid, Json (any value), HeaderPairs (array of [name, value] string arrays),
// std::vector<T> of any readable T, and any record with RecordTraits. A new member type needs a
// ValueReader<T> specialisation with `static void read(JsonReader&, T&)`.
//
// Reading rules, the same for every record: an object with exact keys (others skipped, whatever
// they hold), a known key twice is "duplicate field `k`", the first missing required member in
// member order is "missing field `k`"; or the array form with the values in member order; any
// other value is "invalid type: ..., expected struct X"; only whitespace may follow. Nesting deeper
// than kMaxJsonDepth is refused, so hostile input cannot exhaust the stack.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace kolvi::protocol {

// Any JSON value. Object members are kept ordered by key in byte order, so a value read and
// written again comes out compact with sorted members.
using Json = nlohmann::json;

// Header lists of the tunnel messages: (name, value) in order, duplicates allowed.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kMaxJsonDepth = 128;

// ---- answer records of the web app ----

struct Exchange {
  std::optional<std::string> token;
};
struct Lease {
  Uuid lease_id;
  std::string origin;
  std::optional<std::string> tunnel_secret;
};
struct Project {
  Uuid id;
  std::string name;
  bool online = false;
  std::optional<std::string> preview_origin;
};
struct Projects {
  std::vector<Project> projects;
};
struct Pairing {
  Uuid id;
  std::string code;
  std::string url;
};
struct ErrorResponse {
  std::string message;
};
struct RelayOpenResponse {
  Uuid lease_id;
  Uuid project_id;
  std::string cookie;
};
struct PreviewSession {
  std::string cookie;
};

// ---- the reader ----

// A cursor over one JSON text. Errors are kolvi::Error whose message ends in
// " at line L column C" (1-based line, column counted in bytes).
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  // read_value refuses a text of more than `max_values` values.
  JsonReader(std::string_view text, std::size_t max_values)
      : text_(text), max_values_(max_values), values_left_(max_values) {}

  // What the next value is, after skipping whitespace.
  enum class Next { Object, Array, String, Number, True, False, Null, End, Invalid };
  Next peek();

  // Throws an Error with `message` and the current position.
  [[noreturn]] void fail(std::string_view message) const;
  // "invalid type: <what the next value is>, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Containers. begin_* consume the opening bracket (the caller has peeked it). next_* skip
  // a comma when needed and return false at the closing bracket, which they consume.
  void begin_object();
  bool next_member(std::string& key);  // reads the key and its colon
  void begin_array();
  bool next_element();

  std::string read_string();       // requires a string next
  void read_string(std::string& out);  // the same into `out`, whose room is reused
  bool read_bool();                // requires true or false next
  uint64_t read_unsigned(uint64_t max, std::string_view expected);  // a plain integer <= max
  void read_null();
  Json read_value();               // any value, depth-limited
  void skip_value();               // any well-formed value, depth-limited
  void finish();                   // only whitespace may remain
  // A pair of strings in the compact form our writers use (["a","b"], no whitespace, escape
  // or byte from 0x80), read in one pass; false, with nothing consumed, for anything else,
  // which the general path then reads (and judges) as ever.
  bool read_plain_pair(std::string& first, std::string& second);

 private:
  void skip_ws();
  void enter();
  // The boundary before a member or element: false (container left) at `close`, otherwise
  // consumes the comma due after an earlier value.
  bool next_in(char close, std::string_view eof);
  std::string describe_next();     // "string \"x\"", "integer `5`", "map", ...
  uint64_t read_unsigned_slowly(uint64_t max, std::string_view expected);
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::size_t max_values_ = SIZE_MAX, values_left_ = SIZE_MAX;
  // For each open container, by depth: whether a value has been seen (a comma is due).
  std::bitset<kMaxJsonDepth + 1> comma_due_;
};

template <class T, class Enable = void>
struct ValueReader;  // specialised per member type

template <class T>
struct RecordTraits;  // specialised per record

template <class R, class T>
struct Member {
  std::string_view key;
  T R::*field;
  std::optional<T> fallback;  // used when the key is absent (not for null)
};
template <class R, class T>
constexpr Member<R, T> member(std::string_view key, T R::*field) {
  return {key, field, std::nullopt};
}
template <class R, class T>
constexpr Member<R, T> member_or(std::string_view key, T R::*field, T fallback) {
  return {key, field, std::move(fallback)};
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct has_traits : std::false_type {};
template <class T>
struct has_traits<T, std::void_t<decltype(RecordTraits<T>::name)>> : std::true_type {};

std::string count_text(std::string_view name, size_t count);
}  // namespace detail

// Reads one record (object or array form) at the reader's position.
template <class R>
void read_record_value(JsonReader& in, R& out) {
  auto members = RecordTraits<R>::members();
  constexpr size_t count = std::tuple_size_v<decltype(members)>;
  // Only errors name the record: no text is built for a record that reads.
  const auto expected = [] { return "struct " + std::string(RecordTraits<R>::name); };
  switch (in.peek()) {
    case JsonReader::Next::Object: {
      in.begin_object();
      bool seen[count > 0 ? count : 1] = {};
      std::string key;
      while (in.next_member(key)) {
        bool known = false;
        size_t index = 0;
        std::apply(
            [&](auto&... m) {
              (
                  [&] {
                    if (!known && key == m.key) {
                      known = true;
                      if (seen[index]) in.fail("duplicate field `" + key + "`");
                      seen[index] = true;
                      ValueReader<std::remove_cvref_t<decltype(out.*(m.field))>>::read(in, out.*(m.field));
                    }
                    ++index;
                  }(),
                  ...);
            },
            members);
        if (!known) in.skip_value();
      }
      size_t index = 0;
      std::apply(
          [&](auto&... m) {
            (
                [&] {
                  if (!seen[index]) {
                    using F = std::remove_cvref_t<decltype(out.*(m.field))>;
                    if (m.fallback) out.*(m.field) = *m.fallback;
                    else if constexpr (detail::is_optional<F>::value) out.*(m.field) = std::nullopt;
                    else in.fail("missing field `" + std::string(m.key) + "`");
                  }
                  ++index;
                }(),
                ...);
          },
          members);
      return;
    }
    case JsonReader::Next::Array: {
      in.begin_array();
      size_t index = 0;
      std::apply(
          [&](auto&... m) {
            (
                [&] {
                  if (!in.next_element())
                    in.fail("invalid length " + std::to_string(index) + ", expected " +
                            detail::count_text(expected(), count));
                  ValueReader<std::remove_cvref_t<decltype(out.*(m.field))>>::read(in, out.*(m.field));
                  ++index;
                }(),
                ...);
          },
          members);
      if (in.next_element()) {
        size_t found = count + 1;
        in.skip_value();
        while (in.next_element()) {
          in.skip_value();
          ++found;
        }
        in.fail("invalid length " + std::to_string(found) + ", expected " +
                detail::count_text(expected(), count));
      }
      return;
    }
    default:
      in.fail_invalid_type(expected());
  }
}

template <class T>
struct ValueReader<T, std::enable_if_t<detail::has_traits<T>::value>> {
  static void read(JsonReader& in, T& out) { read_record_value(in, out); }
};
template <>
struct ValueReader<std::string> {
  static void read(JsonReader& in, std::string& out);
};
template <>
struct ValueReader<bool> {
  static void read(JsonReader& in, bool& out);
};
template <>
struct ValueReader<uint8_t> {
  static void read(JsonReader& in, uint8_t& out);
};
template <>
struct ValueReader<uint16_t> {
  static void read(JsonReader& in, uint16_t& out);
};
template <>
struct ValueReader<uint64_t> {
  static void read(JsonReader& in, uint64_t& out);
};
template <>
struct ValueReader<Uuid> {
  static void read(JsonReader& in, Uuid& out);
};
template <>
struct ValueReader<Json> {
  static void read(JsonReader& in, Json& out) { out = in.read_value(); }
};
template <>
struct ValueReader<std::pair<std::string, std::string>> {
  static void read(JsonReader& in, std::pair<std::string, std::string>& out);
};
template <class T>
struct ValueReader<std::optional<T>> {
  static void read(JsonReader& in, std::optional<T>& out) {
    if (in.peek() == JsonReader::Next::Null) {
      in.read_null();
      out.reset();
      return;
    }
    T value{};
    ValueReader<T>::read(in, value);
    out = std::move(value);
  }
};
template <class T>
struct ValueReader<std::vector<T>> {
  static void read(JsonReader& in, std::vector<T>& out) {
    if (in.peek() != JsonReader::Next::Array) in.fail_invalid_type("a sequence");
    in.begin_array();
    out.clear();
    // A header list rarely grows past this: one allocation instead of four or five.
    if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) out.reserve(16);
    // Read in place: a failure discards the whole value anyway.
    while (in.next_element()) ValueReader<T>::read(in, out.emplace_back());
  }
};

// Reads the whole text as one T (a record, or any type with a ValueReader such as Json);
// only whitespace may follow. Throws kolvi::Error with the reader's text and position.
template <class T>
T read_record(std::string_view json) {
  JsonReader in(json);
  T out{};
  ValueReader<T>::read(in, out);
  in.finish();
  return out;
}

// Any JSON value from outside (depth-limited, whole text).
inline Json read_json(std::string_view json) { return read_record<Json>(json); }
// The same, refusing a text of more than `max_values` values: a value costs up to a hundred
// bytes once read, whatever its text.
Json read_json(std::string_view json, std::size_t max_values);
// Checks the text as read_json would, with the same errors, without building the value: a
// value costs many times its text in memory.
void check_json(std::string_view json);

// ---- writing helpers (compact JSON) ----

// A JSON string: quotation mark, backslash and control characters escaped (\b \t \n \f \r, else
// \u00xx in lower case); everything else as UTF-8, the solidus unescaped. Invalid UTF-8 becomes U+FFFD.
void write_json_string(std::string& out, std::string_view text);
// Any value, compact, object members in key order; integers in decimal, other numbers in the
// shortest form that reads back the same.
void write_json_value(std::string& out, const Json& value);
// A header list as [["name","value"],...].
void write_header_pairs(std::string& out, const HeaderPairs& headers);

// ---- descriptions of the answer records ----

template <>
struct RecordTraits<Exchange> {
  static constexpr std::string_view name = "Exchange";
  static auto members() { return std::tuple{member("token", &Exchange::token)}; }
};
template <>
struct RecordTraits<Lease> {
  static constexpr std::string_view name = "Lease";
  static auto members() {
    return std::tuple{member("leaseId", &Lease::lease_id), member("origin", &Lease::origin),
                      member("tunnelSecret", &Lease::tunnel_secret)};
  }
};
template <>
struct RecordTraits<Project> {
  static constexpr std::string_view name = "Project";
  static auto members() {
    return std::tuple{member("id", &Project::id), member("name", &Project::name),
                      member("online", &Project::online),
                      member("preview_origin", &Project::preview_origin)};
  }
};
template <>
struct RecordTraits<Projects> {
  static constexpr std::string_view name = "Projects";
  static auto members() { return std::tuple{member("projects", &Projects::projects)}; }
};
template <>
struct RecordTraits<Pairing> {
  static constexpr std::string_view name = "Pairing";
  static auto members() {
    return std::tuple{member("id", &Pairing::id), member("code", &Pairing::code),
                      member("url", &Pairing::url)};
  }
};
template <>
struct RecordTraits<ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static auto members() { return std::tuple{member("message", &ErrorResponse::message)}; }
};
template <>
struct RecordTraits<RelayOpenResponse> {
  static constexpr std::string_view name = "RelayOpenResponse";
  static auto members() {
    return std::tuple{member("leaseId", &RelayOpenResponse::lease_id),
                      member("projectId", &RelayOpenResponse::project_id),
                      member("cookie", &RelayOpenResponse::cookie)};
  }
};
template <>
struct RecordTraits<PreviewSession> {
  static constexpr std::string_view name = "PreviewSession";
  static auto members() { return std::tuple{member("cookie", &PreviewSession::cookie)}; }
};

// The named readers, for callers that prefer them to read_record<T>.
inline Exchange deserialize_exchange(std::string_view s) { return read_record<Exchange>(s); }
inline Lease deserialize_lease(std::string_view s) { return read_record<Lease>(s); }
inline Project deserialize_project(std::string_view s) { return read_record<Project>(s); }
inline std::vector<Project> deserialize_project_list(std::string_view s) {
  return read_record<std::vector<Project>>(s);
}
inline Projects deserialize_projects(std::string_view s) { return read_record<Projects>(s); }
inline Pairing deserialize_pairing(std::string_view s) { return read_record<Pairing>(s); }
inline ErrorResponse deserialize_error_response(std::string_view s) {
  return read_record<ErrorResponse>(s);
}
inline RelayOpenResponse deserialize_relay_open_response(std::string_view s) {
  return read_record<RelayOpenResponse>(s);
}
inline PreviewSession deserialize_preview_session(std::string_view s) {
  return read_record<PreviewSession>(s);
}

}  // namespace kolvi::protocol
