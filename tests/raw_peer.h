// The far end of a multiplexed socket, driven by hand, for tests that must
// write and see the exact bytes on the wire.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "nri/base/fd.h"
#include "nri/mux/frame.h"
#include "nri/mux/mux.h"
#include "nri/ttrpc/message.h"

namespace nri::testing {

// A connected pair of stream sockets: first for the code under test, second
// for the peer.
inline std::pair<UniqueFd, UniqueFd> MakeSocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Frame {
  uint32_t conn_id = 0;
  std::string payload;
};

struct Message {
  ttrpc::MessageHeader header;
  std::string payload;
};

inline std::string FrameHeaderBytes(uint32_t conn_id, uint32_t length) {
  char header[mux::kFrameHeaderSize];
  mux::EncodeFrameHeader({conn_id, length}, header);
  return std::string(header, sizeof header);
}

// `payload` in frames as a multiplexer sends it: cut at the largest size.
inline std::string Frames(uint32_t conn_id, std::string_view payload) {
  std::string frames;
  do {
    const std::string_view part = payload.substr(0, mux::kMaxFramePayload);
    frames += FrameHeaderBytes(conn_id, static_cast<uint32_t>(part.size()));
    frames += part;
    payload.remove_prefix(part.size());
  } while (!payload.empty());
  return frames;
}

class RawPeer {
 public:
  explicit RawPeer(UniqueFd fd) : fd_(std::move(fd)) {
    // A reply that never comes fails the test instead of hanging it.
    const timeval timeout{10, 0};
    EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  }

  int fd() const { return fd_.get(); }
  void Close() { fd_ = UniqueFd(); }

  void WriteBytes(std::string_view bytes) {
    const std::string_view parts[] = {bytes};
    const Status sent = SendAll(fd_.get(), parts);
    EXPECT_TRUE(sent.ok()) << sent.message();
  }

  void WriteFrame(uint32_t conn_id, std::string_view payload) {
    WriteBytes(FrameHeaderBytes(conn_id, static_cast<uint32_t>(payload.size())));
    WriteBytes(payload);
  }

  // One ttrpc message, cut into frames as a multiplexer would cut it.
  void WriteMessage(uint32_t conn_id, uint32_t stream_id, uint8_t type, std::string_view payload) {
    WriteBytes(Frames(conn_id, ttrpc::EncodeMessage(stream_id, type, payload)));
  }

  // The raw header and payload of the next frame.
  std::string ReadFrameBytes() {
    std::string bytes(mux::kFrameHeaderSize, '\0');
    if (!Read(bytes)) return {};
    const mux::FrameHeader header = mux::DecodeFrameHeader(bytes.data());
    std::string payload(header.length, '\0');
    if (!Read(payload)) return {};
    return bytes + payload;
  }

  Frame ReadFrame() {
    const std::string bytes = ReadFrameBytes();
    if (bytes.empty()) return {};
    return {mux::DecodeFrameHeader(bytes.data()).conn_id, bytes.substr(mux::kFrameHeaderSize)};
  }

  // The next frame, which must hold exactly one whole message on `conn_id`.
  Message ReadMessage(uint32_t conn_id) {
    const Frame frame = ReadFrame();
    EXPECT_EQ(frame.conn_id, conn_id);
    if (frame.payload.size() < ttrpc::kMessageHeaderSize) {
      ADD_FAILURE() << "frame of " << frame.payload.size() << " bytes holds no message";
      return {};
    }
    Message message{ttrpc::DecodeMessageHeader(frame.payload.data()),
                    frame.payload.substr(ttrpc::kMessageHeaderSize)};
    EXPECT_EQ(message.header.length, message.payload.size());
    return message;
  }

  // Gives the status of reading exactly `buffer.size()` bytes.
  Status ReadInto(std::string& buffer) { return ReadFull(fd_.get(), buffer); }

 private:
  bool Read(std::string& buffer) {
    const Status status = ReadInto(buffer);
    EXPECT_TRUE(status.ok()) << status.message();
    return status.ok();
  }

  UniqueFd fd_;
};

// A multiplexer, not yet started, on one end of a fresh socket pair, and a
// raw peer on the other.
inline std::pair<std::unique_ptr<mux::Mux>, std::unique_ptr<RawPeer>> MakeMuxWithPeer() {
  auto [local, remote] = MakeSocketPair();
  return {std::make_unique<mux::Mux>(std::move(local)),
          std::make_unique<RawPeer>(std::move(remote))};
}

}  // namespace nri::testing
