#pragma once
// The body of every call to the web app's /api/cli: one JSON object whose first member
// `action` names the operation. Absent optional members are left out, never written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/uuid.hpp"
#include "protocol/records.hpp"

namespace kolvi::protocol {

// One struct per action, members in wire order. The request owns its values; it is built right
// before one call and named, then passed to api_post/api_send:
//   const CliRequest request = req::Start{.project_id = id, .origin = origin};
//   Lease lease = co_await api_post<Lease>(ctx, request);
// (A brace-initialised temporary inside the co_await expression would be destroyed twice by
// GCC 12, and the call borrows the request until it completes; api.hpp refuses temporaries.)
namespace req {
struct Begin {  // "begin"
  std::string challenge{};
};
struct Exchange {  // "exchange"
  Uuid id{};
  std::string verifier{};
};
struct Projects {};  // "projects"
struct Start {  // "start"
  Uuid project_id{};
  std::optional<std::string> origin{};
};
struct Heartbeat {  // "heartbeat"
  Uuid lease_id{};
  std::optional<uint64_t> bytes_transferred{};
  std::optional<uint64_t> usage_seq{};
};
struct Stop {  // "stop"
  std::optional<Uuid> lease_id{};
  std::optional<Uuid> project_id{};
};
struct RelayAuth {  // "relay-auth"
  Uuid lease_id{};
  std::string tunnel_secret{};
};
struct RelayOpen {  // "relay-open"
  std::string code{};
};
struct RelayCheck {  // "relay-check"
  Uuid lease_id{};
  std::string cookie{};
};
struct PreviewExchange {  // "preview-exchange"
  Uuid lease_id{};
  std::string code{};
};
struct PreviewCheck {  // "preview-check"
  Uuid lease_id{};
  std::string cookie{};
};
struct PreviewReview {  // "preview-review"
  Uuid lease_id{};
  std::string cookie{};
  Json input{};
};
}  // namespace req

using CliRequest =
    std::variant<req::Begin, req::Exchange, req::Projects, req::Start, req::Heartbeat, req::Stop,
                 req::RelayAuth, req::RelayOpen, req::RelayCheck, req::PreviewExchange,
                 req::PreviewCheck, req::PreviewReview>;

// The action name on the wire ("relay-auth", ...).
std::string_view cli_request_action(const CliRequest& request) noexcept;

// Appends the compact JSON body to `out`.
void serialize_cli_request(const CliRequest& request, std::string& out);
// The compact JSON body.
std::string serialize_cli_request(const CliRequest& request);

}  // namespace kolvi::protocol
