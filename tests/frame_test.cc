/*
 * Checks that a frame header encodes as eight bytes: the connection id and then the payload
 * length, each big-endian. Decoding each encoding must give back both fields, including the
 * largest payload length and values with their high bits set.
 */
#include "nri/mux/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace nri::mux {
namespace {

struct FrameHeaderCase {
  FrameHeader header;
  std::string bytes;
};

TEST(FrameHeaderTest, EncodesAndDecodesBigEndian) {
  const FrameHeaderCase cases[] = {
      {{1, 0}, std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8)},
      {{2, kMaxFramePayload}, std::string("\x00\x00\x00\x02\x00\x40\x00\x0a", 8)},
      {{0x01020304, 0xfffffffe}, std::string("\x01\x02\x03\x04\xff\xff\xff\xfe", 8)},
  };
  for (const FrameHeaderCase& c : cases) {
    char encoded[kFrameHeaderSize];
    EncodeFrameHeader(c.header, encoded);
    EXPECT_EQ(std::string(encoded, kFrameHeaderSize), c.bytes);
    const FrameHeader decoded = DecodeFrameHeader(c.bytes.data());
    EXPECT_EQ(decoded.conn_id, c.header.conn_id);
    EXPECT_EQ(decoded.length, c.header.length);
  }
}

}  // namespace
}  // namespace nri::mux
