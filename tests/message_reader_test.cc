/*
 * Checks MessageReader, which takes a byte stream in chunks of any size and hands each whole
 * message to its Sink. A normal message goes to OnMessage with its header and payload. A too-long
 * message goes to OnOversized with only its header, once all its bytes have gone by. RecordingSink
 * turns both into Events in order, so each test compares the whole sequence, and InMessage tells
 * whether a message is partly read.
 */
#include "nri/ttrpc/message_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nri::ttrpc {
namespace {

// What the reader handed over, in order.
struct Event {
  bool oversized = false;
  uint32_t length = 0;
  uint32_t stream_id = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  std::string payload;

  // Defaulted equality lets EXPECT_EQ compare whole event lists, including the oversized flag.
  bool operator==(const Event&) const = default;
};

class RecordingSink : public MessageReader::Sink {
 public:
  void OnMessage(const MessageHeader& header, std::string_view payload) override {
    events.push_back(
        {false, header.length, header.stream_id, header.type, header.flags, std::string(payload)});
  }
  void OnOversized(const MessageHeader& header) override {
    events.push_back({true, header.length, header.stream_id, header.type, header.flags, {}});
  }

  std::vector<Event> events;
};

// Builds one wire message: an encoded header whose length is the payload size, followed by the
// payload.
std::string Message(uint32_t stream_id, uint8_t type, uint8_t flags, const std::string& payload) {
  char header[kMessageHeaderSize];
  EncodeMessageHeader({static_cast<uint32_t>(payload.size()), stream_id, type, flags}, header);
  return std::string(header, kMessageHeaderSize) + payload;
}

Event Delivered(uint32_t stream_id, uint8_t type, uint8_t flags, const std::string& payload) {
  return {false, static_cast<uint32_t>(payload.size()), stream_id, type, flags, payload};
}

class MessageReaderChunkTest : public ::testing::TestWithParam<size_t> {};

TEST_P(MessageReaderChunkTest, ReassemblesMessagesWhateverTheCuts) {
  const std::string long_payload(300, 'z');
  const std::string stream = Message(1, kTypeRequest, 0, "hello") + Message(3, kTypeData, 5, "") +
                             Message(5, kTypeResponse, 0, long_payload);
  RecordingSink sink;
  MessageReader reader(&sink);
  // Feeding fixed-size chunks moves the cuts to every position. With a 10-byte header, sizes 9, 10
  // and 11 cut just before, at and just after its end. Size 1 cuts everywhere, and 1000 hands over
  // most of the stream at once.
  for (size_t offset = 0; offset < stream.size(); offset += GetParam()) {
    reader.Feed(std::string_view(stream).substr(offset, GetParam()));
  }
  EXPECT_EQ(sink.events, (std::vector<Event>{Delivered(1, kTypeRequest, 0, "hello"),
                                             Delivered(3, kTypeData, 5, ""),
                                             Delivered(5, kTypeResponse, 0, long_payload)}));
  EXPECT_FALSE(reader.InMessage());
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, MessageReaderChunkTest,
                         ::testing::Values(1, 2, 9, 10, 11, 15, 1000));

TEST(MessageReaderTest, AcceptsTheLargestMessage) {
  const std::string payload(kMaxMessageSize, 'm');
  RecordingSink sink;
  MessageReader reader(&sink);
  reader.Feed(Message(1, kTypeRequest, 0, payload));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_FALSE(sink.events[0].oversized);
  EXPECT_TRUE(sink.events[0].payload == payload);
}

TEST(MessageReaderTest, SkipsAnOversizedMessageAndGoesOn) {
  // The payload is one byte past kMaxMessageSize, so the reader must skip the whole payload rather
  // than keep it.
  const std::string oversized = Message(9, kTypeRequest, 0, std::string(kMaxMessageSize + 1, 'o'));
  RecordingSink sink;
  MessageReader reader(&sink);

  // Everything but the last byte is fed, and nothing is reported yet: the reader learns that the
  // message is done only when its last payload byte arrives.
  reader.Feed(std::string_view(oversized).substr(0, oversized.size() - 1));
  EXPECT_TRUE(sink.events.empty()) << "reported before its last byte was read";
  EXPECT_TRUE(reader.InMessage());

  // The last oversized byte and a whole next message arrive in one chunk. The skip must end
  // exactly at the boundary, so that "next" is read from its own header.
  reader.Feed(oversized.substr(oversized.size() - 1) + Message(11, kTypeRequest, 0, "next"));
  EXPECT_EQ(sink.events, (std::vector<Event>{{true, kMaxMessageSize + 1, 9, kTypeRequest, 0, {}},
                                             Delivered(11, kTypeRequest, 0, "next")}));
  EXPECT_FALSE(reader.InMessage());
}

TEST(MessageReaderTest, KnowsWhenAMessageIsUnderWay) {
  const std::string message = Message(1, kTypeRequest, 0, "abc");
  RecordingSink sink;
  MessageReader reader(&sink);
  EXPECT_FALSE(reader.InMessage());
  reader.Feed(message.substr(0, 4));  // part of the header
  EXPECT_TRUE(reader.InMessage());
  // substr(4, 8) spans bytes 4 to 11: the last six header bytes and two of the three payload
  // bytes.
  reader.Feed(message.substr(4, 8));  // the rest of it and part of the payload
  EXPECT_TRUE(reader.InMessage());
  reader.Feed(message.substr(12));
  EXPECT_FALSE(reader.InMessage());
  EXPECT_EQ(sink.events.size(), 1u);
}

}  // namespace
}  // namespace nri::ttrpc
