#pragma once
// WebSocket frames (RFC 6455, section 5) as the tunnel connection's own reader and writer put
// them on the wire after the handshake: headers parsed and written, payloads masked in place.
// No extensions are negotiated on the tunnel, so every reserved bit must be clear.
#include <cstddef>
#include <cstdint>

namespace kolvi::protocol::ws_wire {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

inline bool is_control(Opcode op) noexcept { return static_cast<std::uint8_t>(op) >= 8; }

// The longest header: 2 bytes, a 64-bit length and a masking key.
inline constexpr std::size_t max_header_size = 14;
inline constexpr std::size_t max_control_payload = 125;

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::binary;
  bool masked = false;
  std::uint8_t key[4] = {0, 0, 0, 0};
  std::uint64_t length = 0;  // of the payload
  std::size_t size = 0;      // of the header itself
};

enum class ParseResult { complete, need_more, invalid };

// Reads the header at the start of `data`. Invalid: a reserved bit or opcode, a fragmented or
// over-long control frame, a length not in its shortest form or with the top bit set.
ParseResult parse_frame_header(const std::uint8_t* data, std::size_t size, FrameHeader& out) noexcept;

// Writes the header of a frame (the key, when given, follows the length) and returns its size,
// at most max_header_size.
std::size_t write_frame_header(std::uint8_t* out, bool fin, Opcode opcode, std::uint64_t length,
                               const std::uint8_t* key) noexcept;

// XORs `size` bytes with the key, the first of them being byte `offset` of the frame's payload.
void apply_mask(std::uint8_t* data, std::size_t size, const std::uint8_t key[4], std::uint64_t offset) noexcept;

// Masking keys from the kernel's random source, drawn in batches: unpredictable, as a client's
// keys must be, at a system call per few hundred frames.
class MaskKeys {
 public:
  void next(std::uint8_t key[4]);

 private:
  std::uint8_t pool_[1024];
  std::size_t used_ = sizeof pool_;
};

}  // namespace kolvi::protocol::ws_wire
