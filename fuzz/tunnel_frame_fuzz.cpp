// Frame decoding and tunnel message reading over arbitrary bytes: every outcome is a value or
// a kolvi::Error, never a crash, and a decoded payload lies inside the message. The same bytes
// as a WebSocket frame header: one that parses is written back byte for byte, and masking
// its payload word-wide equals the byte-wise rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnel_messages.hpp"
#include "protocol/ws_wire.hpp"

namespace {

template <class F>
void read(F&& f) {
  try {
    f();
  } catch (const kolvi::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kolvi::protocol;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  std::string_view payload = message;
  try {
    const TunnelFrame frame = decode_tunnel_frame(message);
    if (frame.payload.data() != message.data() + 5 || frame.payload.size() + 5 != size) std::abort();
    const EncodedFrame again = encode_tunnel_frame(frame.stream_id, frame.kind, frame.payload);
    if (as_chars(again) != message) std::abort();
    payload = frame.payload;
  } catch (const kolvi::Error&) {
  }
  read([&] { deserialize_tunnel_auth(payload); });
  read([&] { deserialize_tunnel_http_request(payload); });
  read([&] { deserialize_tunnel_http_response(payload); });
  read([&] { deserialize_tunnel_ws_open(payload); });
  read([&] { deserialize_tunnel_ws_open_ok(payload); });

  namespace wire = kolvi::protocol::ws_wire;
  wire::FrameHeader h;
  if (wire::parse_frame_header(data, size, h) == wire::ParseResult::complete) {
    if (h.size > wire::max_header_size || h.size > size) std::abort();
    std::uint8_t again_header[wire::max_header_size];
    const std::size_t n = wire::write_frame_header(again_header, h.fin, h.opcode, h.length, h.masked ? h.key : nullptr);
    if (n != h.size || std::memcmp(again_header, data, n) != 0) std::abort();
    std::vector<std::uint8_t> rest(data + h.size, data + size);
    const std::uint64_t offset = size & 7;
    wire::apply_mask(rest.data(), rest.size(), h.key, offset);
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (rest[i] != (data[h.size + i] ^ h.key[(offset + i) & 3])) std::abort();
  }
  return 0;
}
