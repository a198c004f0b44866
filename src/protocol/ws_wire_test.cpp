#include "protocol/ws_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kolvi::protocol::ws_wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The headers of RFC 6455's examples (section 5.7), and the edges of each length form.
TEST(WsWire, HeadersAreWrittenAndReadAsTheStandardShowsThem) {
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  struct Case {
    bool fin;
    Opcode opcode;
    std::uint64_t length;
    bool masked;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {true, Opcode::text, 5, false, bytes({0x81, 0x05})},
      {true, Opcode::text, 5, true, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d})},
      {false, Opcode::text, 3, false, bytes({0x01, 0x03})},
      {true, Opcode::continuation, 2, false, bytes({0x80, 0x02})},
      {true, Opcode::ping, 5, false, bytes({0x89, 0x05})},
      {true, Opcode::pong, 5, true, bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d})},
      {true, Opcode::binary, 256, false, bytes({0x82, 0x7e, 0x01, 0x00})},
      {true, Opcode::binary, 65536, false, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0})},
      {true, Opcode::binary, 0, false, bytes({0x82, 0x00})},
      {true, Opcode::binary, 125, false, bytes({0x82, 0x7d})},
      {true, Opcode::binary, 126, true, bytes({0x82, 0xfe, 0x00, 0x7e, 0x37, 0xfa, 0x21, 0x3d})},
      {true, Opcode::binary, 65535, false, bytes({0x82, 0x7e, 0xff, 0xff})},
      {true, Opcode::binary, 16 * 1024 * 1024 + 5, true,
       bytes({0x82, 0xff, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x05, 0x37, 0xfa, 0x21, 0x3d})},
      {true, Opcode::close, 0, true, bytes({0x88, 0x80, 0x37, 0xfa, 0x21, 0x3d})},
  };
  for (const auto& c : cases) {
    std::uint8_t out[max_header_size];
    const std::size_t n = write_frame_header(out, c.fin, c.opcode, c.length, c.masked ? key : nullptr);
    EXPECT_EQ(Bytes(out, out + n), c.header) << c.length;

    FrameHeader h;
    // Every prefix asks for more; the whole header is read back.
    for (std::size_t cut = 0; cut < c.header.size(); ++cut)
      EXPECT_EQ(parse_frame_header(c.header.data(), cut, h), ParseResult::need_more) << c.length << " " << cut;
    Bytes followed = c.header;
    followed.push_back(0x99);
    ASSERT_EQ(parse_frame_header(followed.data(), followed.size(), h), ParseResult::complete) << c.length;
    EXPECT_EQ(h.fin, c.fin);
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.masked, c.masked);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.size, c.header.size());
    if (c.masked) {
      EXPECT_EQ(std::memcmp(h.key, key, 4), 0);
    }
  }
}

TEST(WsWire, HeadersTheStandardDoesNotAllowAreRefused) {
  const std::vector<Bytes> cases = {
      bytes({0xc2, 0x00}),                                // RSV1 (no extension was agreed)
      bytes({0xa2, 0x00}),                                // RSV2
      bytes({0x92, 0x00}),                                // RSV3
      bytes({0x83, 0x00}),                                // reserved data opcode
      bytes({0x8b, 0x00}),                                // reserved control opcode
      bytes({0x09, 0x00}),                                // a fragmented ping
      bytes({0x89, 0x7e, 0x00, 0x7e}),                    // a ping over 125 bytes
      bytes({0x88, 0x7e, 0x00, 0x80}),                    // a close over 125 bytes
      bytes({0x82, 0x7e, 0x00, 0x7d}),                    // 16-bit length under 126
      bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}),  // 64-bit length under 65536
      bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}),     // top bit of the 64-bit length
  };
  for (const auto& c : cases) {
    FrameHeader h;
    EXPECT_EQ(parse_frame_header(c.data(), c.size(), h), ParseResult::invalid) << int(c[0]) << " " << int(c[1]);
  }
}

// Masking a block at a time equals the standard's byte-wise rule for every length, alignment and
// offset into the key, and masking twice gives the bytes back.
TEST(WsWire, MaskingMatchesTheByteWiseRule) {
  const std::uint8_t key[4] = {0x12, 0x9a, 0xfe, 0x01};
  std::uint8_t store[150 + 8];
  for (std::size_t align = 0; align < 8; ++align) {
    for (std::size_t size = 0; size <= 150; ++size) {
      for (std::uint64_t offset = 0; offset < 5; ++offset) {
        std::uint8_t* data = store + align;
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        apply_mask(data, size, key, offset);
        for (std::size_t i = 0; i < size; ++i)
          ASSERT_EQ(data[i], static_cast<std::uint8_t>((i * 7 + 3) ^ key[(offset + i) % 4])) << size << " " << offset;
        apply_mask(data, size, key, offset);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(data[i], static_cast<std::uint8_t>(i * 7 + 3));
      }
    }
  }
  // A payload masked in two pieces equals one masked whole.
  std::string whole(1000, 'a'), split = whole;
  apply_mask(reinterpret_cast<std::uint8_t*>(whole.data()), whole.size(), key, 0);
  apply_mask(reinterpret_cast<std::uint8_t*>(split.data()), 333, key, 0);
  apply_mask(reinterpret_cast<std::uint8_t*>(split.data()) + 333, split.size() - 333, key, 333);
  EXPECT_EQ(whole, split);
}

TEST(WsWire, MaskKeysDoNotRepeat) {
  MaskKeys keys;
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 600; ++i) {  // across a refill of the pool
    std::uint8_t key[4];
    keys.next(key);
    std::uint32_t word;
    std::memcpy(&word, key, 4);
    seen.push_back(word);
  }
  std::sort(seen.begin(), seen.end());
  // 600 draws of 32 random bits collide with a chance of about 4e-5.
  EXPECT_GE(std::unique(seen.begin(), seen.end()) - seen.begin(), 599);
}

}  // namespace
}  // namespace kolvi::protocol::ws_wire
