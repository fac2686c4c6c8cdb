/*
 * Checks the ttrpc message header: ten bytes holding a big-endian payload length, a big-endian
 * stream id, one type byte and one flags byte, written before the payload. Also checks type names,
 * where unknown types are shown by number, and the text for a message over the size limit.
 */
#include "nri/ttrpc/message.h"

#include <gtest/gtest.h>

#include <string>

namespace nri::ttrpc {
namespace {

TEST(MessageTest, EncodesHeaderBeforePayload) {
  EXPECT_EQ(EncodeMessage(0x01020304, kTypeResponse, "hi"),
            std::string("\x00\x00\x00\x02\x01\x02\x03\x04\x02\x00hi", 12));
  EXPECT_EQ(EncodeMessage(1, kTypeRequest, ""),
            std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00", 10));
}

TEST(MessageTest, DecodesEveryHeaderField) {
  // A length of all ones decodes without complaint, so the decoder does not judge size.
  // Re-encoding the header must give back the same ten bytes.
  const std::string bytes("\xff\xff\xff\xff\x00\x00\x00\x07\x03\x05", 10);
  const MessageHeader header = DecodeMessageHeader(bytes.data());
  EXPECT_EQ(header.length, 0xffffffffu);
  EXPECT_EQ(header.stream_id, 7u);
  EXPECT_EQ(header.type, kTypeData);
  EXPECT_EQ(header.flags, 5);

  char encoded[kMessageHeaderSize];
  EncodeMessageHeader(header, encoded);
  EXPECT_EQ(std::string(encoded, kMessageHeaderSize), bytes);
}

TEST(MessageTest, NamesTypes) {
  const std::pair<uint8_t, std::string> cases[] = {
      {kTypeRequest, "request"}, {kTypeResponse, "response"}, {kTypeData, "data"},
      {0, "unknown(0)"},         {255, "unknown(255)"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(MessageTypeName(type), name);
}

TEST(MessageTest, ExplainsOversizedMessages) {
  EXPECT_EQ(MessageTooLongText(4194305),
            "message length 4194305 exceed maximum message size of 4194304");
}

}  // namespace
}  // namespace nri::ttrpc
