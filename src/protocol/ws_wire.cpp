/*
 * Reads and writes WebSocket frame headers, XOR-masks payloads, and hands out masking keys from a
 * pool filled by getrandom. parse_frame_header decodes one header from a byte prefix and reports
 * need_more until enough bytes have arrived. write_frame_header encodes a header, including its
 * key, but leaves the payload to apply_mask. apply_mask can mask a payload in pieces.
 */
#include "protocol/ws_wire.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace kolvi::protocol::ws_wire {

ParseResult parse_frame_header(const std::uint8_t* data, std::size_t size, FrameHeader& out) noexcept {
  if (size < 2) return ParseResult::need_more;
  const std::uint8_t b0 = data[0];
  const std::uint8_t b1 = data[1];
  // A frame with any of the three reserved bits set is refused.
  if (b0 & 0x70) return ParseResult::invalid;
  const std::uint8_t op = b0 & 0x0f;
  // Opcodes 0 to 2 and 8 to 10 pass; opcodes 3 to 7 and 11 to 15 are refused.
  if ((op > 2 && op < 8) || op > 10) return ParseResult::invalid;
  // out is filled field by field, so after need_more or invalid it may hold a partial header. Read
  // it only after complete.
  out.fin = (b0 & 0x80) != 0;
  out.opcode = static_cast<Opcode>(op);
  out.masked = (b1 & 0x80) != 0;
  std::size_t at = 2;
  std::uint64_t length = b1 & 0x7f;
  if (length == 126) {
    if (size < 4) return ParseResult::need_more;
    length = (std::uint64_t{data[2]} << 8) | data[3];
    // Extended lengths must be minimal. For example, 7E followed by 00 7D claims 125, which fits
    // the 7-bit form, so it is refused.
    if (length < 126) return ParseResult::invalid;
    at = 4;
  } else if (length == 127) {
    if (size < 10) return ParseResult::need_more;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | data[i];
    // A 64-bit length must need more than 16 bits and must keep its top bit clear.
    if (length < 0x10000 || (length >> 63) != 0) return ParseResult::invalid;
    at = 10;
  }
  if (is_control(out.opcode) && (!out.fin || length > max_control_payload)) return ParseResult::invalid;
  if (out.masked) {
    if (size < at + 4) return ParseResult::need_more;
    std::memcpy(out.key, data + at, 4);
    at += 4;
  } else {
    std::memset(out.key, 0, 4);
  }
  out.length = length;
  // This is the header size, so the payload starts at data + size. For example, a masked 200-byte
  // frame has 2 + 2 + 4 = 8 header bytes.
  out.size = at;
  return ParseResult::complete;
}

// out needs room for up to 14 bytes: 2 base bytes, 8 for the length and 4 for the key. A null key
// writes an unmasked header.
std::size_t write_frame_header(std::uint8_t* out, bool fin, Opcode opcode, std::uint64_t length,
                               const std::uint8_t* key) noexcept {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = key ? 0x80 : 0;
  std::size_t at = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length < 0x10000) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    at = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  if (key) {
    std::memcpy(out + at, key, 4);
    at += 4;
  }
  return at;
}

void apply_mask(std::uint8_t* data, std::size_t size, const std::uint8_t key[4], std::uint64_t offset) noexcept {
  // The key as it lines up with `data`, repeated to sixteen bytes: a vector register at a time,
  // four per round (SSE2 on x86-64, NEON on ARM).
  using Block = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t rotated[16];
  // offset is where data sits within the payload, so masking can resume mid-payload. For example,
  // offset 5 starts the row at key[1]. Because 16 is a multiple of 4, the row repeats every 16
  // bytes, so each block and the tail (i & 15) can reuse it.
  for (std::size_t i = 0; i < 16; ++i) rotated[i] = key[(offset + i) & 3];
  Block block_key;
  std::memcpy(&block_key, rotated, 16);
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    Block a, b, c, d;
    // memcpy does the loads and stores because data need not be aligned.
    std::memcpy(&a, data + i, 16);
    std::memcpy(&b, data + i + 16, 16);
    std::memcpy(&c, data + i + 32, 16);
    std::memcpy(&d, data + i + 48, 16);
    a ^= block_key;
    b ^= block_key;
    c ^= block_key;
    d ^= block_key;
    std::memcpy(data + i, &a, 16);
    std::memcpy(data + i + 16, &b, 16);
    std::memcpy(data + i + 32, &c, 16);
    std::memcpy(data + i + 48, &d, 16);
  }
  for (; i + 16 <= size; i += 16) {
    Block a;
    std::memcpy(&a, data + i, 16);
    a ^= block_key;
    std::memcpy(data + i, &a, 16);
  }
  // XOR is its own inverse, so the same call both masks and unmasks.
  for (; i < size; ++i) data[i] ^= rotated[i & 15];
}

void MaskKeys::next(std::uint8_t key[4]) {
  // The whole pool is refilled once fewer than four unused bytes remain, and each key is the next
  // four bytes.
  if (used_ + 4 > sizeof pool_) {
    std::size_t got = 0;
    while (got < sizeof pool_) {
      const ssize_t n = ::getrandom(pool_ + got, sizeof pool_ - got, 0);
      if (n < 0) {
        // Short reads and EINTR continue the loop; any other error throws.
        if (errno == EINTR) continue;
        throw std::runtime_error("getrandom failed");
      }
      got += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }
  std::memcpy(key, pool_ + used_, 4);
  used_ += 4;
}

}  // namespace kolvi::protocol::ws_wire
