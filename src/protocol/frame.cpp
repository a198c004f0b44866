/*
 * Encodes and decodes the tunnel frame header, a big-endian 4-byte stream id followed by one kind
 * byte, with the payload taking the rest of the message.
 */
#include "protocol/frame.hpp"

#include <cstring>
#include <string>

#include "base/error.hpp"

namespace kolvi::protocol {

// Writes the most significant byte first, so stream id 258 (0x00000102) becomes 00 00 01 02.
void write_tunnel_frame_header(std::uint8_t* out, std::uint32_t stream_id, std::uint8_t kind) noexcept {
  out[0] = static_cast<std::uint8_t>(stream_id >> 24);
  out[1] = static_cast<std::uint8_t>(stream_id >> 16);
  out[2] = static_cast<std::uint8_t>(stream_id >> 8);
  out[3] = static_cast<std::uint8_t>(stream_id);
  out[4] = kind;
}

EncodedFrame encode_tunnel_frame(std::uint32_t stream_id, std::uint8_t kind, std::string_view payload) {
  // Sized once; the header and the payload are written in place.
  EncodedFrame out(tunnel_frame_header_size + payload.size());
  write_tunnel_frame_header(out.data(), stream_id, kind);
  if (!payload.empty()) std::memcpy(out.data() + tunnel_frame_header_size, payload.data(), payload.size());
  return out;
}

TunnelFrame decode_tunnel_frame(std::string_view message) {
  if (message.size() < tunnel_frame_header_size) throw Error("Truncated tunnel frame");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(message[i]); };
  const std::uint8_t kind = byte(4);
  // Only kinds 1 to 10, the FrameKind values, get through, so the static_cast below always yields
  // a named enumerator.
  if (kind == 0 || kind > 10) throw Error("Unknown tunnel frame kind " + std::to_string(kind));
  TunnelFrame frame;
  frame.stream_id = (std::uint32_t{byte(0)} << 24) | (std::uint32_t{byte(1)} << 16) |
                    (std::uint32_t{byte(2)} << 8) | std::uint32_t{byte(3)};
  frame.kind = static_cast<FrameKind>(kind);
  // A view, not a copy: the frame's payload dangles once the message's buffer is freed.
  frame.payload = message.substr(tunnel_frame_header_size);
  return frame;
}

}  // namespace kolvi::protocol
