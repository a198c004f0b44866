#pragma once
// Sizes the gateway and the tunnel client must agree on: the client reads what the gateway
// writes.
#include <cstddef>
#include <cstdint>

namespace kolvi::http {

// Largest answer head the gateway reads from the local app.
inline constexpr std::uint32_t response_head_limit = 256 * 1024;
// Largest head of the gateway's own answers, which the tunnel client must take whole: the
// gateway writes every header line as "name: value\r\n", at most a quarter longer than the
// shortest line an app may send ("n:\r\n"), and adds a few headers of its own.
inline constexpr std::uint32_t forwarded_head_limit = response_head_limit + response_head_limit / 4 + 4096;
// Largest request head (request line and fields) a browser may send to the relay or the gateway.
inline constexpr std::uint32_t request_head_limit = 64 * 1024;
// Largest request head the gateway reads behind the tunnel. The tunnel client rebuilds every head the relay took
// field by field as "name: value\r\n", at most a quarter longer than the shortest line a
// browser may send ("n:\r\n"), and may add its own framing and host headers; the relay's
// parser, reading in pieces, may take a head somewhat past its limit. Twice leaves room for all.
inline constexpr std::uint32_t gateway_request_head_limit = 2 * request_head_limit;
// Largest WebSocket message the gateway takes from the browser or the local app.
inline constexpr std::size_t websocket_message_limit = 64 * 1024 * 1024;

}  // namespace kolvi::http
