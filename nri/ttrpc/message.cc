/*
 * Turns a MessageHeader into its ten wire bytes and back, with both 32-bit fields big-endian. It
 * also builds a whole message as one buffer for a single write, and gives the shared text for an
 * overlong length and a printable name for a type.
 */
#include "nri/ttrpc/message.h"

#include "nri/base/big_endian.h"

namespace nri::ttrpc {

void EncodeMessageHeader(const MessageHeader& header, char out[kMessageHeaderSize]) {
  PutBigEndian32(header.length, out);
  PutBigEndian32(header.stream_id, out + 4);
  out[8] = static_cast<char>(header.type);
  out[9] = static_cast<char>(header.flags);
}

MessageHeader DecodeMessageHeader(const char in[kMessageHeaderSize]) {
  return MessageHeader{GetBigEndian32(in), GetBigEndian32(in + 4), static_cast<uint8_t>(in[8]),
                       static_cast<uint8_t>(in[9])};
}

std::string EncodeMessage(uint32_t stream_id, uint8_t type, std::string_view payload) {
  std::string message(kMessageHeaderSize, '\0');
  // Flags are always sent as 0; e.g. a 3-byte request payload on stream 5 gets the header 00 00 00
  // 03 00 00 00 05 01 00.
  EncodeMessageHeader({static_cast<uint32_t>(payload.size()), stream_id, type, 0}, message.data());
  message += payload;
  return message;
}

std::string MessageTooLongText(uint64_t length) {
  return "message length " + std::to_string(length) + " exceed maximum message size of " +
         std::to_string(kMaxMessageSize);
}

std::string MessageTypeName(uint8_t type) {
  switch (type) {
    case kTypeRequest:
      return "request";
    case kTypeResponse:
      return "response";
    case kTypeData:
      return "data";
    default:
      return "unknown(" + std::to_string(type) + ")";
  }
}

}  // namespace nri::ttrpc
