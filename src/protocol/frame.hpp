#pragma once
// One binary WebSocket message on a tunnel connection: 4-byte big-endian stream id, one kind
// byte, then the payload (no length field: the message's length is the frame's length).
#include <cstdint>
#include <string_view>
#include <vector>

namespace kolvi::protocol {

enum class FrameKind : std::uint8_t {
  HttpRequest = 1,
  Data = 2,
  End = 3,
  HttpResponse = 4,
  WsOpen = 5,
  WsOpenOk = 6,
  WsText = 7,
  WsBinary = 8,
  WsClose = 9,
  Abort = 10,
};

inline constexpr std::size_t tunnel_frame_header_size = 5;

// A decoded frame. `payload` points into the message it was decoded from and is valid only
// while that message is held.
struct TunnelFrame {
  std::uint32_t stream_id = 0;
  FrameKind kind = FrameKind::Data;
  std::string_view payload;
};

// An encoded frame, exactly header + payload long (no spare capacity).
using EncodedFrame = std::vector<std::uint8_t>;

// One allocation of the final size, one copy of the payload. Kind and id are not checked.
EncodedFrame encode_tunnel_frame(std::uint32_t stream_id, std::uint8_t kind, std::string_view payload);
inline EncodedFrame encode_tunnel_frame(std::uint32_t stream_id, FrameKind kind, std::string_view payload) {
  return encode_tunnel_frame(stream_id, static_cast<std::uint8_t>(kind), payload);
}

// Refers into `message` without copying. Throws kolvi::Error "Truncated tunnel frame" or
// "Unknown tunnel frame kind N".
TunnelFrame decode_tunnel_frame(std::string_view message);

inline std::string_view as_chars(const EncodedFrame& frame) {
  return {reinterpret_cast<const char*>(frame.data()), frame.size()};
}

}  // namespace kolvi::protocol
