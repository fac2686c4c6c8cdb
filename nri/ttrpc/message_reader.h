// Reassembles ttrpc messages from the payloads of a logical connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nri/ttrpc/message.h"

namespace nri::ttrpc {

// Messages may span payloads and payloads may hold several messages; the
// reader buffers at most one message of at most kMaxMessageSize bytes.
class MessageReader {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A whole message; `payload` is valid only during the call.
    virtual void OnMessage(const MessageHeader& header, std::string_view payload) = 0;
    // A header announced more than kMaxMessageSize bytes; called once those
    // bytes have all been read and discarded.
    virtual void OnOversized(const MessageHeader& header) = 0;
  };

  // `sink` must outlive the reader.
  explicit MessageReader(Sink* sink) : sink_(sink) {}

  void Feed(std::string_view bytes);

  // True while a message has been started but not finished.
  bool InMessage() const;

 private:
  // Called once the header is complete; a message without payload is
  // delivered at once.
  void StartMessage(const MessageHeader& header);

  Sink* sink_;
  std::string header_bytes_;  // up to kMessageHeaderSize
  MessageHeader header_;
  bool have_header_ = false;   // header_ holds the message under way
  std::string payload_;        // the message being assembled
  uint64_t discard_left_ = 0;  // bytes of an oversized message still to skip
};

}  // namespace nri::ttrpc
