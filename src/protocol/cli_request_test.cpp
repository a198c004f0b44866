/*
 * Pins down the exact bytes serialize_cli_request writes for each action of the CliRequest
 * variant, so a change in member order, member naming or escaping shows up as a string mismatch.
 * Each case builds one request, serializes it and compares the result with a literal body. Further
 * tests cover the free-form Json input of preview-review, the read-back of written doubles and the
 * action names.
 */
#include "protocol/cli_request.hpp"

#include <gtest/gtest.h>

namespace kolvi::protocol {
namespace {

// Dereferences the parsed result without checking, so every text passed here must be one that
// Uuid::parse accepts.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

const Uuid kLease = id("00000000-0000-0000-0000-000000000001");
// Given in upper case without hyphens, so the expected bodies below also check that an id is
// written in lower case with hyphens, whatever text it was parsed from.
const Uuid kProject = id("A1B2C3D4E5F60718293A4B5C6D7E8F90");  // upper case, no hyphens

struct BodyCase {
  const char* name;
  CliRequest request;
  std::string_view expected;
};

// Absent optionals are left out entirely rather than written as null, and when both Stop ids are
// set leaseId comes before projectId. The heartbeat case with zero and the largest uint64_t checks
// that counts are written as plain unsigned integers without loss.
TEST(CliRequest, BodiesAreByteExact) {
  const BodyCase cases[] = {
      {"projects has only the action", req::Projects{}, R"({"action":"projects"})"},
      {"begin", req::Begin{"abc"}, R"({"action":"begin","challenge":"abc"})"},
      {"exchange", req::Exchange{kLease, "v"},
       R"({"action":"exchange","id":"00000000-0000-0000-0000-000000000001","verifier":"v"})"},
      {"start without origin", req::Start{kProject, std::nullopt},
       R"({"action":"start","projectId":"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"})"},
      {"start with origin", req::Start{kProject, "http://localhost:4100/"},
       R"({"action":"start","projectId":"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90","origin":"http://localhost:4100/"})"},
      {"heartbeat without counts", req::Heartbeat{kLease, std::nullopt, std::nullopt},
       R"({"action":"heartbeat","leaseId":"00000000-0000-0000-0000-000000000001"})"},
      {"heartbeat with only usageSeq", req::Heartbeat{kLease, std::nullopt, 7},
       R"({"action":"heartbeat","leaseId":"00000000-0000-0000-0000-000000000001","usageSeq":7})"},
      {"heartbeat zero and max", req::Heartbeat{kLease, 0, 18446744073709551615ull},
       R"({"action":"heartbeat","leaseId":"00000000-0000-0000-0000-000000000001","bytesTransferred":0,"usageSeq":18446744073709551615})"},
      {"stop with neither id", req::Stop{}, R"({"action":"stop"})"},
      {"stop with project only", req::Stop{std::nullopt, kProject},
       R"({"action":"stop","projectId":"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"})"},
      {"stop with lease only", req::Stop{kLease, std::nullopt},
       R"({"action":"stop","leaseId":"00000000-0000-0000-0000-000000000001"})"},
      {"stop with both: lease first", req::Stop{kLease, kProject},
       R"({"action":"stop","leaseId":"00000000-0000-0000-0000-000000000001","projectId":"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"})"},
      {"relay-auth", req::RelayAuth{kLease, "s"},
       R"({"action":"relay-auth","leaseId":"00000000-0000-0000-0000-000000000001","tunnelSecret":"s"})"},
      {"relay-open", req::RelayOpen{"c"}, R"({"action":"relay-open","code":"c"})"},
      {"relay-check", req::RelayCheck{kLease, "k"},
       R"({"action":"relay-check","leaseId":"00000000-0000-0000-0000-000000000001","cookie":"k"})"},
      {"preview-exchange", req::PreviewExchange{kLease, "c"},
       R"({"action":"preview-exchange","leaseId":"00000000-0000-0000-0000-000000000001","code":"c"})"},
      {"preview-check", req::PreviewCheck{kLease, "k"},
       R"({"action":"preview-check","leaseId":"00000000-0000-0000-0000-000000000001","cookie":"k"})"},
      {"escapes: quote, backslash, controls; solidus and UTF-8 raw",
       req::Begin{"\"\\\n\x01\b\f\r\t\x1f/\xC3\xA4\xE2\x82\xAC"},
       "{\"action\":\"begin\",\"challenge\":\"\\\"\\\\\\n\\u0001\\b\\f\\r\\t\\u001f/\xC3\xA4\xE2\x82\xAC\"}"},
      {"invalid UTF-8 becomes U+FFFD", req::RelayOpen{"a\xFF" "b"},
       "{\"action\":\"relay-open\",\"code\":\"a\xEF\xBF\xBD" "b\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_cli_request(c.request), c.expected) << c.name;
  }
}

// Members come out in the Json object's iteration order, here sorted by key at every level, while
// arrays keep their order. A double is written in the shortest form to_chars gives, so 1e100
// becomes 1e+100.
TEST(CliRequest, InputIsCompactWithSortedKeys) {
  // Members arrive as b, a; nested objects sort too; arrays keep their order.
  Json input = read_json(
      R"({ "b": {"z": [3, 1, {"y": null, "x": true}], "m": -5},
           "a": 1.5, "c": "t\u00e9", "big": 18446744073709551615, "e": 1e100, "f": 0.1 })");
  EXPECT_EQ(serialize_cli_request(req::PreviewReview{kLease, "k", input}),
            R"({"action":"preview-review","leaseId":"00000000-0000-0000-0000-000000000001","cookie":"k",)"
            R"("input":{"a":1.5,"b":{"m":-5,"z":[3,1,{"x":true,"y":null}]},"big":18446744073709551615,)"
            "\"c\":\"t\xC3\xA9\",\"e\":1e+100,\"f\":0.1}}");
}

TEST(CliRequest, InputNumbersReadBackExactly) {
  // Covers a value with no short decimal form, the smallest subnormal and the largest finite
  // double; each must come back bit for bit through read_json.
  for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.5e-7}) {
    std::string out;
    write_json_value(out, Json(d));
    EXPECT_EQ(read_json(out).get<double>(), d) << out;
  }
}

TEST(CliRequest, ActionNames) {
  EXPECT_EQ(cli_request_action(req::PreviewReview{}), "preview-review");
  EXPECT_EQ(cli_request_action(req::RelayCheck{}), "relay-check");
}

}  // namespace
}  // namespace kolvi::protocol
