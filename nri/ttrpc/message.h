// The ttrpc message format, shared by the server and the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nri::ttrpc {

// A message is this header (payload length and stream id, both unsigned
// 32-bit big-endian, then a type byte and a flags byte) and its payload.
inline constexpr size_t kMessageHeaderSize = 10;

// The largest payload that a message may carry. A longer one announced by
// the peer is skipped without being stored.
inline constexpr uint32_t kMaxMessageSize = 4194304;

inline constexpr uint8_t kTypeRequest = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeData = 3;

struct MessageHeader {
  uint32_t length = 0;
  uint32_t stream_id = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
};

void EncodeMessageHeader(const MessageHeader& header, char out[kMessageHeaderSize]);
MessageHeader DecodeMessageHeader(const char in[kMessageHeaderSize]);

// Header and payload in one buffer, ready for one write.
std::string EncodeMessage(uint32_t stream_id, uint8_t type, std::string_view payload);

// "message length <length> exceed maximum message size of <limit>": why a
// message longer than kMaxMessageSize is refused, on either side.
std::string MessageTooLongText(uint64_t length);

// "request", "response", "data"; other types as "unknown(N)".
std::string MessageTypeName(uint8_t type);

}  // namespace nri::ttrpc
