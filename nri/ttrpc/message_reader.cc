#include "nri/ttrpc/message_reader.h"

#include <algorithm>

namespace nri::ttrpc {
namespace {

constexpr size_t kKeptBufferSize = 64 * 1024;

}  // namespace

void MessageReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!have_header_) {
      const size_t take = std::min(kMessageHeaderSize - header_bytes_.size(), bytes.size());
      header_bytes_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_bytes_.size() == kMessageHeaderSize) {
        StartMessage(DecodeMessageHeader(header_bytes_.data()));
        header_bytes_.clear();
      }
    } else if (discard_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(discard_left_, bytes.size()));
      bytes.remove_prefix(take);
      discard_left_ -= take;
      if (discard_left_ == 0) {
        have_header_ = false;
        sink_->OnOversized(header_);
      }
    } else {
      const size_t missing = header_.length - payload_.size();
      if (payload_.empty() && bytes.size() >= missing) {
        // The whole payload is at hand: no need to copy it.
        const std::string_view whole = bytes.substr(0, missing);
        bytes.remove_prefix(missing);
        have_header_ = false;
        sink_->OnMessage(header_, whole);
        continue;
      }
      const size_t take = std::min(missing, bytes.size());
      payload_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (payload_.size() == header_.length) {
        have_header_ = false;
        sink_->OnMessage(header_, payload_);
        // A large message's buffer is not kept: it would hold up to 4 MiB
        // for as long as the connection lasts.
        if (payload_.capacity() > kKeptBufferSize) {
          std::string().swap(payload_);
        } else {
          payload_.clear();
        }
      }
    }
  }
}

bool MessageReader::InMessage() const { return have_header_ || !header_bytes_.empty(); }

void MessageReader::StartMessage(const MessageHeader& header) {
  header_ = header;
  if (header.length > kMaxMessageSize) {
    // The peer's length is not trusted with memory: skip the bytes as they
    // come and store none of them.
    discard_left_ = header.length;
    have_header_ = true;
  } else if (header.length == 0) {
    sink_->OnMessage(header_, {});
  } else {
    have_header_ = true;
  }
}

}  // namespace nri::ttrpc
