// Frame decoding and tunnel message reading over arbitrary bytes: every outcome is a value or
// a kolvi::Error, never a crash, and a decoded payload lies inside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnel_messages.hpp"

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
  return 0;
}
