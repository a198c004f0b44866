#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kolvi::protocol {
namespace {

std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

std::string show(const Exchange& r) { return "Exchange token=" + opt(r.token); }
std::string show(const Lease& r) {
  return "Lease " + r.lease_id.to_string() + " origin=" + r.origin + " secret=" + opt(r.tunnel_secret);
}
std::string show(const Project& r) {
  return r.id.to_string() + " " + r.name + " " + (r.online ? "online" : "offline") + " " +
         opt(r.preview_origin);
}
std::string show(const Projects& r) {
  std::string s = "Projects[";
  for (const auto& p : r.projects) s += "(" + show(p) + ")";
  return s + "]";
}
std::string show(const Pairing& r) { return "Pairing " + r.id.to_string() + " " + r.code + " " + r.url; }
std::string show(const ErrorResponse& r) { return "ErrorResponse " + r.message; }
std::string show(const RelayOpenResponse& r) {
  return "RelayOpen " + r.lease_id.to_string() + " " + r.project_id.to_string() + " " + r.cookie;
}
std::string show(const PreviewSession& r) { return "PreviewSession " + r.cookie; }
std::string show(const Json& j) {
  std::string out;
  write_json_value(out, j);
  return "Json " + out;
}

template <class T>
std::string attempt(std::string_view text) {
  try {
    return show(read_record<T>(text));
  } catch (const Error& e) {
    return "error: " + e.message();
  }
}

struct Case {
  const char* name;
  std::function<std::string(std::string_view)> read;
  std::string_view input;
  std::string_view expected;
};

constexpr std::string_view kId = "00000000-0000-0000-0000-00000000000a";

TEST(Records, ReadingRules) {
  const Case cases[] = {
      // Exchange: optional member.
      {"empty object", attempt<Exchange>, "{}", "Exchange token=none"},
      {"null token", attempt<Exchange>, R"({"token":null})", "Exchange token=none"},
      {"only extra members", attempt<Exchange>, R"({"x":1,"y":[{}]})", "Exchange token=none"},
      {"token", attempt<Exchange>, R"({"token":"t"})", "Exchange token=\"t\""},
      {"token a number", attempt<Exchange>, R"({"token":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 10"},
      // Lease.
      {"lease without secret", attempt<Lease>,
       R"({"leaseId":"00000000-0000-0000-0000-00000000000A","origin":"https://p/"})",
       "Lease 00000000-0000-0000-0000-00000000000a origin=https://p/ secret=none"},
      {"project array form needs every element", attempt<Projects>,
       R"({"projects":[["0000000000000000000000000000000A","a",true,null],)"
       R"(["urn:UUID:00000000-0000-0000-0000-00000000000a","b",false,"o"],)"
       R"(["{00000000-0000-0000-0000-00000000000a}","c",false]]})",
       "error: invalid length 3, expected struct Project with 4 elements at line 1 column 180"},
      {"lease missing origin", attempt<Lease>, R"({"leaseId":"00000000-0000-0000-0000-00000000000a"})",
       "error: missing field `origin` at line 1 column 50"},
      {"first missing in member order", attempt<Lease>, R"({"tunnelSecret":"s"})",
       "error: missing field `leaseId` at line 1 column 20"},
      {"bad uuid", attempt<Lease>, R"({"leaseId":"nope","origin":""})",
       "error: UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4 "
       "at line 1 column 17"},
      {"uuid a number", attempt<Lease>, R"({"leaseId":1})",
       "error: invalid type: integer `1`, expected a formatted UUID string at line 1 column 12"},
      {"duplicate with equal values", attempt<Lease>, R"({"origin":"a","origin":"a"})",
       "error: duplicate field `origin` at line 1 column 23"},
      {"key escapes are resolved", attempt<PreviewSession>, R"({"c\u006fokie":"v"})",
       "PreviewSession v"},
      {"keys are case-sensitive", attempt<PreviewSession>, R"({"Cookie":"v"})",
       "error: missing field `cookie` at line 1 column 14"},
      // Projects.
      {"projects in order", attempt<Projects>,
       R"({"projects":[{"id":"00000000-0000-0000-0000-00000000000a","name":"A","online":true,"preview_origin":"https://a/"},)"
       R"(["00000000-0000-0000-0000-00000000000b","B",false,null]]})",
       "Projects[(00000000-0000-0000-0000-00000000000a A online \"https://a/\")"
       "(00000000-0000-0000-0000-00000000000b B offline none)]"},
      {"online as a string fails the whole", attempt<Projects>,
       R"({"projects":[{"id":"00000000-0000-0000-0000-00000000000a","name":"A","online":"true"}]})",
       "error: invalid type: string \"true\", expected a boolean at line 1 column 84"},
      {"projects not an array", attempt<Projects>, R"({"projects":{}})",
       "error: invalid type: map, expected a sequence at line 1 column 13"},
      {"empty project list", attempt<Projects>, R"({"projects":[]})", "Projects[]"},
      // Array form.
      {"pairing as array", attempt<Pairing>, R"(["00000000-0000-0000-0000-00000000000a","C","u"])",
       "Pairing 00000000-0000-0000-0000-00000000000a C u"},
      {"pairing array too short", attempt<Pairing>, R"(["00000000-0000-0000-0000-00000000000a","C"])",
       "error: invalid length 2, expected struct Pairing with 3 elements at line 1 column 44"},
      {"pairing array too long", attempt<Pairing>,
       R"(["00000000-0000-0000-0000-00000000000a","C","u",1])",
       "error: invalid length 4, expected struct Pairing with 3 elements at line 1 column 50"},
      {"one-element text", attempt<ErrorResponse>, "[]",
       "error: invalid length 0, expected struct ErrorResponse with 1 element at line 1 column 2"},
      // Other JSON types.
      {"string", attempt<Pairing>, R"("x")", "error: invalid type: string \"x\", expected struct Pairing at line 1 column 3"},
      {"float", attempt<Lease>, "1.5", "error: invalid type: floating point `1.5`, expected struct Lease at line 1 column 3"},
      {"bool", attempt<Exchange>, "true", "error: invalid type: boolean `true`, expected struct Exchange at line 1 column 4"},
      {"null", attempt<RelayOpenResponse>, "null",
       "error: invalid type: null, expected struct RelayOpenResponse at line 1 column 4"},
      // What may follow.
      {"whitespace after", attempt<PreviewSession>, "{\"cookie\":\"c\"} \t\r\n", "PreviewSession c"},
      {"second object after", attempt<PreviewSession>, R"({"cookie":"c"}{})",
       "error: trailing characters at line 1 column 15"},
      {"stray comma after", attempt<PreviewSession>, "{\"cookie\":\"c\"}\n,",
       "error: trailing characters at line 2 column 1"},
      {"empty body", attempt<ErrorResponse>, "", "error: EOF while parsing a value at line 1 column 0"},
      {"blank body", attempt<ErrorResponse>, " \n ", "error: EOF while parsing a value at line 2 column 1"},
      {"html body", attempt<ErrorResponse>, "<h1>Oops</h1>", "error: expected value at line 1 column 1"},
      {"cut object", attempt<ErrorResponse>, R"({"message":"m")",
       "error: EOF while parsing an object at line 1 column 14"},
      {"message a number", attempt<ErrorResponse>, R"({"message":3})",
       "error: invalid type: integer `3`, expected a string at line 1 column 12"},
      {"empty message", attempt<ErrorResponse>, R"({"message":""})", "ErrorResponse "},
      // Skipped members must still be well-formed.
      {"nested extras skipped", attempt<RelayOpenResponse>,
       R"({"x":{"a":[1,{"b":null}],"c":"}"},"leaseId":"00000000-0000-0000-0000-00000000000a",)"
       R"("y":[[],[[]]],"projectId":"00000000-0000-0000-0000-00000000000b","cookie":"k","z":-0.5e3})",
       "RelayOpen 00000000-0000-0000-0000-00000000000a 00000000-0000-0000-0000-00000000000b k"},
      {"malformed extra", attempt<PreviewSession>, R"({"x":[1,],"cookie":"c"})",
       "error: trailing comma at line 1 column 9"},
      {"bad literal in extra", attempt<PreviewSession>, R"({"x":nul})", "error: expected ident at line 1 column 9"},
      // Strings.
      {"escapes and surrogates", attempt<PreviewSession>, R"({"cookie":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       "PreviewSession a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone surrogate", attempt<PreviewSession>, R"({"cookie":"\udc00"})",
       "error: lone leading surrogate in hex escape at line 1 column 17"},
      {"raw control character", attempt<PreviewSession>, "{\"cookie\":\"a\nb\"}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid UTF-8", attempt<PreviewSession>, "{\"cookie\":\"\xC3(\"}",
       "error: invalid unicode code point at line 1 column 12"},
      {"overlong UTF-8", attempt<PreviewSession>, "{\"cookie\":\"\xC0\xAF\"}",
       "error: invalid unicode code point at line 1 column 12"},
      // Any JSON value.
      {"json value", attempt<Json>, R"( {"b":[1,-2,3.25,"x"],"a":{}} )", R"(Json {"a":{},"b":[1,-2,3.25,"x"]})"},
      {"json number out of range", attempt<Json>, "1e400", "error: number out of range at line 1 column 5"},
      {"json leading zero", attempt<Json>, "01", "error: trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.expected) << c.name << ": " << c.input;
  }
}

TEST(Records, UuidFormsReadAsTheSameId) {
  for (std::string_view form :
       {"00000000-0000-0000-0000-00000000000A", "0000000000000000000000000000000a",
        "{00000000-0000-0000-0000-00000000000a}", "URN:uuid:00000000-0000-0000-0000-00000000000a"}) {
    const auto lease = read_record<Lease>(R"({"origin":"o","leaseId":")" + std::string(form) + "\"}");
    EXPECT_EQ(lease.lease_id.to_string(), kId) << form;
  }
}

// Deep nesting from outside must be refused, not overflow the stack; in known members, in
// skipped members and in any-value reads alike.
TEST(Records, NestingDepthIsCapped) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(attempt<Json>(nested(kMaxJsonDepth)).substr(0, 5), "Json ");
  EXPECT_EQ(attempt<Json>(nested(kMaxJsonDepth + 1)),
            "error: recursion limit exceeded at line 1 column 129");
  const std::string bomb(1'000'000, '[');
  EXPECT_EQ(attempt<Json>(bomb), "error: recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(attempt<PreviewSession>(R"({"x":)" + bomb), "error: recursion limit exceeded at line 1 column 133");
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  EXPECT_EQ(attempt<Projects>(R"({"projects":[[)" + objects).substr(0, 31), "error: invalid type: map, expec");
  EXPECT_EQ(attempt<Exchange>(objects), "error: recursion limit exceeded at line 1 column 641");
}

// Checking a text without building it takes and refuses exactly what reading it does, with the
// same error and position.
TEST(Records, CheckingJsonJudgesAsReadingIt) {
  auto checked = [](std::string_view text) -> std::string {
    try {
      check_json(text);
      return "ok";
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  };
  auto read = [](std::string_view text) {
    const std::string got = attempt<Json>(text);
    return got.starts_with("Json ") ? std::string("ok") : got;
  };
  const std::string_view texts[] = {
      "", " ", "null", "[1,{\"a\":[true,false,null]},\"x\"] \n", R"({"a":1,"a":2})", "-0.5e3", "1e999", "01",
      "[1,]", "{\"a\" 1}", "[1] x", "\"\\ud800\"", "\"\x01\"", "{\"a\":", "tru", "[\"\xFF\"]",
  };
  for (std::string_view text : texts) EXPECT_EQ(checked(text), read(text)) << text;
  const std::string deep(kMaxJsonDepth + 1, '[');
  EXPECT_EQ(checked(deep), "error: recursion limit exceeded at line 1 column 129");
}

// A value read from outside may be held to a number of values: containers and scalars alike
// count, wherever they stand.
TEST(Records, ValueCountCanBeCapped) {
  auto read = [](std::string_view text, std::size_t max) -> std::string {
    try {
      std::string out;
      write_json_value(out, read_json(text, max));
      return out;
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  };
  EXPECT_EQ(read("[1,2]", 3), "[1,2]");
  EXPECT_EQ(read("[1,2]", 2), "error: more than 2 values at line 1 column 4");
  EXPECT_EQ(read(R"({"a":{"b":[]},"c":null})", 4), R"({"a":{"b":[]},"c":null})");
  EXPECT_EQ(read(R"({"a":{"b":[]},"c":null})", 3), "error: more than 3 values at line 1 column 19");
  EXPECT_EQ(read(" 7", 0), "error: more than 0 values at line 1 column 2");
}

// Strings are scanned several bytes at a time: a byte that needs care must be found wherever it
// falls in such a block, and plain runs of any length must come through whole.
TEST(Records, StringsReadAndWriteWhereverTheirEscapesFall) {
  struct Special {
    std::string_view in;       // as it stands in the JSON text
    std::string_view decoded;  // as read
    std::string_view out;      // as written
  } specials[] = {
      {R"(\")", "\"", R"(\")"},      {R"(\\)", "\\", R"(\\)"},   {R"(\n)", "\n", R"(\n)"},
      {R"(\u0001)", "\x01", R"(\u0001)"}, {R"(\/)", "/", "/"},     {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\x7F", "\x7F", "\x7F"},      {" ", " ", " "},             {"!", "!", "!"},
  };
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after : {0, 1, 7, 8, 9}) {
      const std::string head(before, 'a'), tail(after, 'z');
      for (const auto& sp : specials) {
        const std::string json = R"({"message":")" + head + std::string(sp.in) + tail + "\"}";
        EXPECT_EQ(attempt<ErrorResponse>(json), "ErrorResponse " + head + std::string(sp.decoded) + tail) << json;
        std::string written;
        write_json_string(written, head + std::string(sp.decoded) + tail);
        EXPECT_EQ(written, "\"" + head + std::string(sp.out) + tail + "\"") << json;
      }
      // A raw control character is refused, and named where it stands.
      const std::string raw = R"({"message":")" + head + "\x1F" + tail + "\"}";
      EXPECT_EQ(attempt<ErrorResponse>(raw),
                "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(13 + before))
          << before;
    }
  }
}

}  // namespace
}  // namespace kolvi::protocol
