/*
 * Converts a FrameHeader to and from its 8-byte wire form: connection id in bytes 0 to 3, then
 * payload length in bytes 4 to 7.
 */
#include "nri/mux/frame.h"

#include "nri/base/big_endian.h"

namespace nri::mux {

void EncodeFrameHeader(const FrameHeader& header, char out[kFrameHeaderSize]) {
  PutBigEndian32(header.conn_id, out);
  PutBigEndian32(header.length, out + 4);
}

FrameHeader DecodeFrameHeader(const char in[kFrameHeaderSize]) {
  return FrameHeader{GetBigEndian32(in), GetBigEndian32(in + 4)};
}

}  // namespace nri::mux
