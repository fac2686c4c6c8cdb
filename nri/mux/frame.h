// The multiplexer's frame format, shared by its reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nri::mux {

// A frame is this header (connection id, payload length; both unsigned
// 32-bit big-endian) followed by exactly that many payload bytes.
inline constexpr size_t kFrameHeaderSize = 8;

// The largest payload that one frame carries: one ttrpc message of the
// largest size with its header. Longer writes are cut into several frames.
// The reader refuses longer frames too, before allocating, so a peer's
// length field can never make us reserve more than this per frame.
inline constexpr uint32_t kMaxFramePayload = 4194314;

// The most bytes of writes that may wait for the socket before the reader
// stops taking in more work: room for one message of the largest size with
// its headers, and some small ones. A peer that stops reading then holds
// the plugin to this much, rather than to everything it has sent.
inline constexpr size_t kMaxWriteBacklog = 4 * 1024 * 1024 + 64 * 1024;

// Connection ids. 0 is reserved and never opened.
inline constexpr uint32_t kReservedConnId = 0;
// The runtime's calls to the plugin and the plugin's replies.
inline constexpr uint32_t kPluginServiceConn = 1;
// The plugin's calls to the runtime and the runtime's replies.
inline constexpr uint32_t kRuntimeServiceConn = 2;

struct FrameHeader {
  uint32_t conn_id = 0;
  uint32_t length = 0;
};

void EncodeFrameHeader(const FrameHeader& header, char out[kFrameHeaderSize]);
FrameHeader DecodeFrameHeader(const char in[kFrameHeaderSize]);

}  // namespace nri::mux
