/*
 * Checks the tunnel frame encoding byte by byte, its round trip over every kind and the ends of
 * the stream id range, the exact capacity of encoded frames and each decode error message.
 */
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/error.hpp"

namespace kolvi::protocol {
namespace {

// Turns a decode into its error text, or "(decoded)" when no Error is thrown, so good and bad
// inputs fit one table.
std::string decode_error(std::string_view message) {
  try {
    decode_tunnel_frame(message);
  } catch (const Error& e) {
    return e.message();
  }
  return "(decoded)";
}

TEST(TunnelFrame, EncodesHeaderBigEndianThenPayload) {
  // Stream id 258 is 0x102, so the header reads 00 00 01 02, followed by kind Data (2) and then
  // the two payload bytes.
  const EncodedFrame frame = encode_tunnel_frame(258, FrameKind::Data, "ab");
  EXPECT_EQ(frame, (EncodedFrame{0x00, 0x00, 0x01, 0x02, 0x02, 0x61, 0x62}));
  const TunnelFrame back = decode_tunnel_frame(as_chars(frame));
  EXPECT_EQ(back.stream_id, 258u);
  EXPECT_EQ(back.kind, FrameKind::Data);
  EXPECT_EQ(back.payload, "ab");
}

TEST(TunnelFrame, EveryKindAndExtremeStreamIdsRoundTrip) {
  // Built with an explicit length so that the NUL and the 0xFF byte stay in the payload, showing
  // it is carried as raw bytes.
  const std::string payload("x\0y\xff", 4);
  for (std::uint32_t id : {0u, 1u, 0x01020304u, std::numeric_limits<std::uint32_t>::max()}) {
    for (int kind = 1; kind <= 10; ++kind) {
      const EncodedFrame frame = encode_tunnel_frame(id, static_cast<std::uint8_t>(kind), payload);
      const TunnelFrame back = decode_tunnel_frame(as_chars(frame));
      EXPECT_EQ(back.stream_id, id);
      EXPECT_EQ(static_cast<int>(back.kind), kind);
      EXPECT_EQ(back.payload, payload);
    }
  }
}

TEST(TunnelFrame, EmptyPayloadIsExactlyTheHeaderWithoutSpareCapacity) {
  const EncodedFrame frame = encode_tunnel_frame(7, FrameKind::End, "");
  EXPECT_EQ(frame.size(), 5u);
  EXPECT_EQ(frame.capacity(), 5u);
  const TunnelFrame back = decode_tunnel_frame(as_chars(frame));
  EXPECT_EQ(back.kind, FrameKind::End);
  EXPECT_TRUE(back.payload.empty());

  // A 32768-byte payload must likewise get no spare capacity.
  const EncodedFrame big = encode_tunnel_frame(7, FrameKind::Data, std::string(32768, 'z'));
  EXPECT_EQ(big.capacity(), big.size());
}

TEST(TunnelFrame, DecodedPayloadPointsIntoTheMessage) {
  const std::string message("\0\0\0\x01\x07hello", 10);
  const TunnelFrame frame = decode_tunnel_frame(message);
  EXPECT_EQ(frame.payload.data(), message.data() + 5);
}

TEST(TunnelFrame, DecodeErrors) {
  struct Case {
    std::string message;
    std::string error;
  };
  // Five bytes is the smallest valid message. Kinds 0 and 11 sit just outside the accepted range,
  // while 1 and 10 are its two ends.
  const Case cases[] = {
      {"", "Truncated tunnel frame"},
      {std::string("\0\0\x01", 3), "Truncated tunnel frame"},  // length before kind
      {std::string("\0\0\0\x01", 4), "Truncated tunnel frame"},
      {std::string("\0\0\0\x01\x00", 5), "Unknown tunnel frame kind 0"},
      {std::string("\0\0\0\x01\x0b", 5), "Unknown tunnel frame kind 11"},
      {std::string("\0\0\0\x01\xff" "data", 9), "Unknown tunnel frame kind 255"},
      {std::string("\0\0\0\x01\x01", 5), "(decoded)"},
      {std::string("\0\0\0\x01\x0a", 5), "(decoded)"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.message), c.error) << testing::PrintToString(c.message);
}

}  // namespace
}  // namespace kolvi::protocol
