/*
 * Serializes a CliRequest variant into a compact JSON object whose first member is "action", which
 * names the alternative. serialize_cli_request writes the opening brace and the action, then
 * visits the variant with Members. Members calls BodyWriter once per field, and each call appends
 * a comma-prefixed member to the shared output string. The string-returning overload wraps the
 * appending one.
 */
#include "protocol/cli_request.hpp"

#include <charconv>

namespace kolvi::protocol {
namespace {

// Writes one member after `action`; absent optionals write nothing.
class BodyWriter {
 public:
  explicit BodyWriter(std::string& out) : out_(out) {}

  // Every member starts with a comma because "action" is always written first, so no body member
  // is ever the leading one.
  void key(std::string_view name) {
    out_ += ',';
    write_json_string(out_, name);
    out_ += ':';
  }
  void text(std::string_view name, const std::string& value) {
    key(name);
    write_json_string(out_, value);
  }
  void text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void id(std::string_view name, const Uuid& value) {
    key(name);
    out_ += '"';
    out_ += value.to_string();
    out_ += '"';
  }
  void id(std::string_view name, const std::optional<Uuid>& value) {
    if (value) id(name, *value);
  }
  void count(std::string_view name, const std::optional<uint64_t>& value) {
    if (!value) return;
    key(name);
    // A uint64_t has at most 20 decimal digits, so 24 chars always fit; to_chars adds no
    // terminator, so append stops at r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *value);
    out_.append(buf, r.ptr);
  }
  void json(std::string_view name, const Json& value) {
    key(name);
    write_json_value(out_, value);
  }

 private:
  std::string& out_;
};

// Each overload writes its fields in this order. Projects writes none, giving
// {"action":"projects"}, and a Heartbeat with usage_seq unset gives
// {"action":"heartbeat","leaseId":"…","bytesTransferred":42}.
struct Members {
  BodyWriter& w;
  void operator()(const req::Begin& r) { w.text("challenge", r.challenge); }
  void operator()(const req::Exchange& r) {
    w.id("id", r.id);
    w.text("verifier", r.verifier);
  }
  void operator()(const req::Projects&) {}
  void operator()(const req::Start& r) {
    w.id("projectId", r.project_id);
    w.text("origin", r.origin);
  }
  void operator()(const req::Heartbeat& r) {
    w.id("leaseId", r.lease_id);
    w.count("bytesTransferred", r.bytes_transferred);
    w.count("usageSeq", r.usage_seq);
  }
  void operator()(const req::Stop& r) {
    w.id("leaseId", r.lease_id);
    w.id("projectId", r.project_id);
  }
  void operator()(const req::RelayAuth& r) {
    w.id("leaseId", r.lease_id);
    w.text("tunnelSecret", r.tunnel_secret);
  }
  void operator()(const req::RelayOpen& r) { w.text("code", r.code); }
  void operator()(const req::RelayCheck& r) {
    w.id("leaseId", r.lease_id);
    w.text("cookie", r.cookie);
  }
  void operator()(const req::PreviewExchange& r) {
    w.id("leaseId", r.lease_id);
    w.text("code", r.code);
  }
  void operator()(const req::PreviewCheck& r) {
    w.id("leaseId", r.lease_id);
    w.text("cookie", r.cookie);
  }
  void operator()(const req::PreviewReview& r) {
    w.id("leaseId", r.lease_id);
    w.text("cookie", r.cookie);
    w.json("input", r.input);
  }
};

// index() picks the entry, so this order must follow the CliRequest alternatives; the
// static_assert checks only the count.
constexpr std::string_view kActions[] = {
    "begin",      "exchange",   "projects",    "start",            "heartbeat",     "stop",
    "relay-auth", "relay-open", "relay-check", "preview-exchange", "preview-check", "preview-review"};
static_assert(std::size(kActions) == std::variant_size_v<CliRequest>);

}  // namespace

std::string_view cli_request_action(const CliRequest& request) noexcept {
  return kActions[request.index()];
}

// Appends to out without clearing it first, so callers can build into an existing buffer.
void serialize_cli_request(const CliRequest& request, std::string& out) {
  // The action name goes in unescaped, since kActions holds only plain lowercase names.
  out += "{\"action\":\"";
  out += cli_request_action(request);
  out += '"';
  BodyWriter writer(out);
  std::visit(Members{writer}, request);
  out += '}';
}

std::string serialize_cli_request(const CliRequest& request) {
  std::string out;
  serialize_cli_request(request, out);
  return out;
}

}  // namespace kolvi::protocol
