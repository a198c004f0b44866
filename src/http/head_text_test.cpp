/*
 * Checks the hand-written head writer and FieldList against Boost.Beast itself. Each test builds
 * the same head, or runs the same operations, through Beast and through the code under test, then
 * compares the bytes each puts on the wire or the answers each gives. beast_text is the reference.
 * our_text appends to a string that already holds a prefix, so an append that replaced the buffer
 * also fails.
 */
#include "http/head_text.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace kolvi::http {
namespace {

namespace bhttp = boost::beast::http;

// What Beast's own writer puts on the wire for the same head.
template <bool isRequest>
std::string beast_text(const bhttp::header<isRequest>& head) {
  // Beast's stream operator on a header writes the start line, every field and the empty line,
  // which serves as the expected text.
  std::ostringstream out;
  out << head;
  return out.str();
}

template <bool isRequest>
std::string our_text(const bhttp::header<isRequest>& head) {
  // The five bytes "kept|" must still lead the buffer afterwards; substr(5) then leaves only what
  // append_head_text added, ready for comparison.
  std::string text = "kept|";
  append_head_text(text, head);
  EXPECT_EQ(text.substr(0, 5), "kept|");  // appended, never replaced
  return text.substr(5);
}

// The values mix case variants, near misses ("closed", "clos"), padding, parameters, quotes, empty
// list items and a byte past ASCII. Each is asked for both tokens, so lists_token must agree with
// token_list::exists on odd input too, not just on single tokens.
TEST(HeadText, TokenListsAreReadAsBeastReadsThem) {
  const std::vector<std::string> values = {"close", "Close", "keep-alive", "KEEP-ALIVE", "closed", "clos", "",
                                           "close, x", "x,close", " close", "close ", "keep-alive close",
                                           "close;q=1", "\"close\"", "a b, close", ",,close,,", "c\x80lose"};
  for (const auto& value : values)
    for (std::string_view token : {"close", "keep-alive"})
      EXPECT_EQ(lists_token(value, token), bhttp::token_list{value}.exists(token)) << value << " / " << token;
}

// Covers a plain head, a parsed app answer with its own reason, a tab inside a value, an empty
// value and one name inserted in two cases. Also covers a 599 with no known reason under HTTP/1.0,
// and a 204 with no fields at all.
TEST(HeadText, ResponseHeadsAreWrittenAsBeastWritesThem) {
  std::vector<bhttp::response_header<>> heads;
  auto& plain = heads.emplace_back();
  plain.result(200);
  plain.version(11);
  plain.set(bhttp::field::content_type, "text/html");
  plain.set(bhttp::field::content_length, "12");
  auto& app = heads.emplace_back();  // as parsed from an app: its reason, its names' case, repeats
  app.result(404);
  app.version(11);
  app.reason("Nicht Gefunden");
  app.insert("X-Custom-Thing", "a\tb");
  app.insert(bhttp::field::set_cookie, "a=1");
  app.insert("set-COOKIE", "b=2");
  app.insert("x-empty", "");
  app.set(bhttp::field::connection, "close");
  auto& odd = heads.emplace_back();  // a code without a known reason, HTTP/1.0
  odd.result(599);
  odd.version(10);
  auto& none = heads.emplace_back();  // no fields at all
  none.result(204);
  none.version(11);
  for (const auto& head : heads) EXPECT_EQ(our_text(head), beast_text(head));
}

// The target's query and percent escape must pass through unchanged, and a method given only as a
// string (no verb) must be written as given.
TEST(HeadText, RequestHeadsAreWrittenAsBeastWritesThem) {
  std::vector<bhttp::request_header<>> heads;
  auto& get = heads.emplace_back();
  get.method(bhttp::verb::get);
  get.target("/a/b?x=1&y=%20");
  get.version(11);
  get.set(bhttp::field::host, "127.0.0.1:3000");
  get.insert("Cookie", "theme=dark; sid=9");
  get.insert("accept-encoding", "identity");
  auto& custom = heads.emplace_back();  // a method Beast has no name for
  custom.method_string("PURGE");
  custom.target("/");
  custom.version(10);
  for (const auto& head : heads) EXPECT_EQ(our_text(head), beast_text(head));
}


// The same operations on a FieldList and on Beast's map leave the same bytes to write.
TEST(FieldList, ChangedAsTheMapIsChanged) {
  using F = bhttp::field;
  // One step applied to both the map and the list; a kind reads only the members it needs.
  // Trailing members default, so Op{Op::length, F::unknown, {}, {}, 11, false, 1234} is a content
  // length of 1234.
  struct Op {
    enum Kind { insert, insert_named, set, erase_named, erase_id, chunked, length, keep_alive } kind;
    F id = F::unknown;
    std::string_view name = {};
    std::string_view value = {};
    unsigned version = 11;
    bool flag = false;
    std::uint64_t n = 0;
  };
  struct Case {
    const char* what;
    unsigned version;
    std::vector<Op> ops;
  };
  // Both helpers build insert_named steps; `other` passes F::unknown, so the name text alone must
  // identify the field.
  auto known = [](F id, std::string_view name, std::string_view value) {
    return Op{Op::insert_named, id, name, value};
  };
  auto other = [](std::string_view name, std::string_view value) {
    return Op{Op::insert_named, F::unknown, name, value};
  };
  // Past the first few other names they are looked up by name, not searched: repeats in another
  // case, after an erase, and at the far end must still join their name's run.
  static const std::vector<std::string> many = [] {
    // Forty distinct names, X-N0 to X-N39, give a head long enough to take the by-name path. Then
    // x-N5 is erased and X-N5 inserted again: no field of that name remains, so both must put it
    // last.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("X-N" + std::to_string(i));
    return names;
  }();
  auto many_others = [&] {
    std::vector<Op> ops;
    for (const auto& name : many) ops.push_back(other(name, "1"));
    ops.push_back(other("x-n3", "2"));
    ops.push_back(Op{Op::erase_named, F::unknown, "x-N5"});
    ops.push_back(other("X-N5", "3"));
    ops.push_back(other("x-n39", "4"));
    ops.push_back(other("X-N0", "5"));
    ops.push_back(known(F::set_cookie, "Set-Cookie", "a=1"));
    ops.push_back(other("x-n20", "6"));
    return ops;
  };
  // Each case names the rule it checks; the chunked and length cases run Beast's own message
  // operations and check that FieldList mirrors the codings and lengths they add or drop.
  const Case cases[] = {
      {"many other names, repeated in another case, after an erase, at either end", 11, many_others()},
      {"repeats of a name kept together where it first came, whatever their case",
       11,
       {known(F::set_cookie, "Set-Cookie", "a=1"), known(F::content_type, "content-type", "text/html"),
        known(F::set_cookie, "set-COOKIE", "b=2"), other("X-One", "1"), other("x-one", "2"),
        known(F::set_cookie, "SET-COOKIE", "c=3"), other("X-Two", "")}},
      {"values trimmed of spaces and tabs, inner ones kept",
       11,
       {other("X-Pad", " \t a \t b \t"), other("X-Blank", " \t ")}},
      {"set replaces every value and comes last; erase by name or code, in any case",
       11,
       {known(F::cache_control, "cache-control", "max-age=1"), other("X-Keep", "k"),
        known(F::cache_control, "Cache-Control", "no-cache"), Op{Op::set, F::cache_control, {}, "private, no-store"},
        other("X-Gone", "1"), other("x-GONE", "2"), Op{Op::erase_named, F::unknown, "x-gone"},
        known(F::etag, "ETag", "\"e\""), Op{Op::erase_id, F::etag}, Op{Op::erase_named, F::unknown, "absent"}}},
      {"a body made chunked, a length dropped",
       11,
       {known(F::content_length, "Content-Length", "12"), other("X-A", "a"), Op{Op::chunked}}},
      {"chunked added to other codings, or already last",
       11,
       {known(F::transfer_encoding, "Transfer-Encoding", "gzip"), Op{Op::chunked},
        Op{Op::insert, F::date, {}, "today"}, Op{Op::chunked}}},
      {"a length set: chunked taken out of the codings",
       11,
       {known(F::transfer_encoding, "transfer-encoding", "gzip, chunked"), other("X-A", "a"), Op{Op::length, F::unknown, {}, {}, 11, false, 1234}}},
      {"a length set: the only coding chunked goes",
       11,
       {known(F::transfer_encoding, "transfer-encoding", "chunked"), known(F::content_length, "content-length", "1"),
        Op{Op::length, F::unknown, {}, {}, 11, false, 0}}},
      {"keep-alive and close for both versions, with and without a connection value",
       11,
       {Op{Op::keep_alive, F::unknown, {}, {}, 11, true}, Op{Op::keep_alive, F::unknown, {}, {}, 11, false},
        Op{Op::keep_alive, F::unknown, {}, {}, 11, false}, Op{Op::keep_alive, F::unknown, {}, {}, 10, true},
        Op{Op::keep_alive, F::unknown, {}, {}, 10, false}, known(F::connection, "Connection", "Upgrade, keep-alive"),
        Op{Op::keep_alive, F::unknown, {}, {}, 11, false}, Op{Op::keep_alive, F::unknown, {}, {}, 11, true}}},
      {"nothing at all, HTTP/1.0", 10, {}},
  };
  // A fresh map and list per case, both with status 200 and the case's version; list.reason stays
  // empty so the usual reason is written.
  for (const auto& c : cases) {
    bhttp::response_header<> map;
    map.version(c.version);
    map.result(200);
    ListedResponseHead list;
    list.version = c.version;
    auto& fields = list.fields;
    for (const auto& op : c.ops) {
      switch (op.kind) {
        case Op::insert:
          map.insert(op.id, op.value);
          fields.insert(op.id, op.value);
          break;
        case Op::insert_named:
          map.insert(op.id, op.name, op.value);
          fields.insert(op.id, op.name, op.value);
          break;
        case Op::set:
          map.set(op.id, op.value);
          fields.set(op.id, op.value);
          break;
        case Op::erase_named:
          map.erase(op.name);
          fields.erase(op.name);
          break;
        case Op::erase_id:
          map.erase(op.id);
          fields.erase(op.id);
          break;
        case Op::chunked: {
          // Beast changes chunked, content length and keep-alive only on a whole message, so the
          // header moves into an empty-body response, is changed there and moves back out through
          // base().
          bhttp::response<bhttp::empty_body> message(std::move(map));
          message.chunked(true);
          map = std::move(message.base());
          fields.set_chunked();
          break;
        }
        case Op::length: {
          bhttp::response<bhttp::empty_body> message(std::move(map));
          message.content_length(op.n);
          map = std::move(message.base());
          fields.set_content_length(op.n);
          break;
        }
        case Op::keep_alive: {
          // Keep-alive's effect depends on the version, so the op's version is set for the call.
          // The case's version is then restored so the final start line matches list.version.
          map.version(op.version);
          bhttp::response<bhttp::empty_body> message(std::move(map));
          message.keep_alive(op.flag);
          map = std::move(message.base());
          map.version(c.version);
          fields.set_keep_alive(op.version, op.flag);
          break;
        }
      }
      // Checked after every step, not just at the end, so a step that diverges and a later one
      // that hides it still fail. The map is copied into a throwaway message because chunked() is
      // read from a message.
      EXPECT_EQ(fields.chunked(), bhttp::response<bhttp::empty_body>(bhttp::response_header<>(map)).chunked()) << c.what;
      EXPECT_EQ(fields.first(F::connection).has_value(), map.find(F::connection) != map.end()) << c.what;
    }
    // Both versions are read from the final fields, since the same Connection value can mean
    // keep-alive under HTTP/1.1 and close under HTTP/1.0.
    for (unsigned version : {10u, 11u}) {
      bhttp::response<bhttp::empty_body> probe(map);
      probe.version(version);
      EXPECT_EQ(fields.keep_alive(version), probe.keep_alive()) << c.what << " HTTP/1." << version % 10;
    }
    // The prefix is kept in the comparison, so an append that replaced the buffer fails here as
    // well.
    std::string text = "kept|";
    append_head_text(text, list);
    EXPECT_EQ(text, "kept|" + beast_text(map)) << c.what;
  }
}

// The third check shows Beast's own map throws std::length_error for the same oversized value, so
// the first two expectations copy the map's limit rather than invent one.
TEST(FieldList, RefusesWhatTheMapRefuses) {
  FieldList fields;
  EXPECT_THROW(fields.insert(bhttp::field::unknown, "X-Big", std::string(70000, 'a')), std::length_error);
  EXPECT_THROW(fields.insert(bhttp::field::unknown, std::string(70000, 'a'), "v"), std::length_error);
  bhttp::fields map;
  EXPECT_THROW(map.insert("X-Big", std::string(70000, 'a')), std::length_error);
}
}  // namespace
}  // namespace kolvi::http
