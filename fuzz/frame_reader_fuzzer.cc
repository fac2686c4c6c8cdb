// The multiplexer's reader against whatever a peer may send: the input is
// the byte stream, written into the peer's end of the socket and then ended.
// The reader must end by itself, hand over exactly the payloads of the
// whole frames on open connections, and end with the cause that the stream
// deserves; ASan and libFuzzer's limits catch crashes and unbounded memory.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "nri/mux/frame.h"
#include "nri/mux/mux.h"

namespace nri::fuzz {
namespace {

class CountingReceiver : public mux::Receiver {
 public:
  void OnPayload(std::string_view payload) override { bytes += payload.size(); }
  void OnClose(const Status& /*cause*/) override { ++closes; }

  // Written by the reader thread; read once Mux::Wait() has returned.
  size_t bytes = 0;
  int closes = 0;
};

// What the reader should make of `stream`, worked out independently of it:
// the payload bytes of the whole frames before any refused or cut one, by
// connection id, and how the stream ends.
struct Expected {
  size_t bytes[3] = {0, 0, 0};
  StatusCode end = StatusCode::kEndOfInput;
};

Expected Expect(std::string_view stream) {
  Expected expected;
  while (!stream.empty()) {
    expected.end = StatusCode::kFailed;
    if (stream.size() < mux::kFrameHeaderSize) return expected;
    const mux::FrameHeader header = mux::DecodeFrameHeader(stream.data());
    stream.remove_prefix(mux::kFrameHeaderSize);
    if (header.length > mux::kMaxFramePayload || header.length > stream.size()) return expected;
    stream.remove_prefix(header.length);
    if (header.conn_id < 3) expected.bytes[header.conn_id] += header.length;
    expected.end = StatusCode::kEndOfInput;
  }
  return expected;
}

// Runs a fresh multiplexer over `stream` and checks what it made of it.
void Read(std::string_view stream) {
  auto [ours, peer] = SocketPair();
  CountingReceiver plugin_service, runtime_service;
  mux::Mux mux(std::move(ours));
  Check(mux.Open(mux::kPluginServiceConn, &plugin_service).ok(), "connection 1 opens");
  Check(mux.Open(mux::kRuntimeServiceConn, &runtime_service).ok(), "connection 2 opens");
  Check(mux.Start().ok(), "the reader starts");

  // The reader may refuse the stream before all of it is written and shut
  // the socket down; the write then fails, and that is no finding.
  const std::string_view parts[] = {stream};
  (void)SendAll(peer.get(), parts);
  ::shutdown(peer.get(), SHUT_WR);
  const Status end = mux.Wait();

  Check(plugin_service.closes == 1 && runtime_service.closes == 1, "each receiver closed once");
  const Expected expected = Expect(stream);
  Check(end.code() == expected.end, "the end cause matches the stream");
  Check(plugin_service.bytes == expected.bytes[mux::kPluginServiceConn] &&
            runtime_service.bytes == expected.bytes[mux::kRuntimeServiceConn],
        "every whole frame delivered to its connection");
}

}  // namespace
}  // namespace nri::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nri::fuzz::Read(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
