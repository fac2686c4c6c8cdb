// The ttrpc server as the stub sets it up, against whatever the runtime may
// send on the plugin's connection: the input's first three bytes say where
// the rest is cut into the payloads that the server is fed, so that
// messages span payloads as they do on the wire. Every reply must go out as
// one well-formed response, and the server must stop cleanly whatever state
// the input left it in.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "nri/log/logger.h"
#include "nri/mux/frame.h"
#include "nri/mux/mux.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/stub/plugin_service.h"
#include "nri/ttrpc/message.h"
#include "nri/ttrpc/message_reader.h"
#include "nri/ttrpc/server.h"

namespace nri::fuzz {
namespace {

// One worker: its calls still run beside the refusals and the calls of
// the reader's thread, and each further thread would cost more per input
// than the input itself, for races that only ThreadSanitizer would see.
constexpr size_t kWorkers = 1;

class NullLogger : public log::Logger {
 public:
  void Log(log::Level /*level*/, std::string_view /*message*/,
           std::span<const log::Field> /*fields*/) override {}
};

class NoChange : public stub::CreateContainerHandler {
 public:
  stub::CreateContainerResult CreateContainer(const ttrpc::CallContext& /*context*/,
                                              const stub::api::PodSandbox* /*pod*/,
                                              const stub::api::Container* /*container*/) override {
    return {};
  }
};

// Reads the server's replies off the peer's end of each input's socket and
// checks each one, concurrently with the server, which would otherwise
// block on a full socket buffer. One thread serves every input, handed one
// socket at a time: a thread started per input would cost more than the
// input itself.
class ReplyChecker {
 public:
  ReplyChecker() : thread_([this] { Run(); }) {}
  ~ReplyChecker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReplyChecker(const ReplyChecker&) = delete;
  ReplyChecker& operator=(const ReplyChecker&) = delete;

  // Starts reading `peer` until its stream ends.
  void Start(UniqueFd peer) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
    changed_.notify_all();
  }

  // Blocks until the stream of the last Start() has ended.
  void Finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !peer_.valid(); });
  }

 private:
  void Run() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || peer_.valid(); });
        if (stopping_) return;
        fd = peer_.get();
      }
      CheckReplies(fd);
      std::lock_guard lock(mutex_);
      peer_ = UniqueFd();
      changed_.notify_all();
    }
  }

  // Replies that finish together may share a frame, and a long run of
  // them may span frames: the messages are checked as one stream.
  static void CheckReplies(int fd) {
    class ResponseSink : public ttrpc::MessageReader::Sink {
     public:
      void OnMessage(const ttrpc::MessageHeader& header, std::string_view body) override {
        Check(header.type == ttrpc::kTypeResponse, "every reply is a response message");
        ::ttrpc::Response response;
        Check(response.ParseFromArray(body.data(), static_cast<int>(body.size())),
              "each response decodes");
      }
      void OnOversized(const ttrpc::MessageHeader&) override {
        Check(false, "no reply exceeds the message limit");
      }
    } sink;
    ttrpc::MessageReader messages(&sink);
    std::string frame;
    for (;;) {
      char header_bytes[mux::kFrameHeaderSize];
      const Status status = ReadFull(fd, header_bytes);
      if (status.code() == StatusCode::kEndOfInput) break;
      Check(status.ok(), "replies come in whole frame headers");
      const mux::FrameHeader header = mux::DecodeFrameHeader(header_bytes);
      Check(header.conn_id == mux::kPluginServiceConn, "replies go out on connection 1");
      Check(header.length <= mux::kMaxFramePayload, "a reply frame fits the frame limit");
      frame.resize(header.length);
      Check(ReadFull(fd, frame).ok(), "replies come in whole frames");
      messages.Feed(frame);
    }
    Check(!messages.InMessage(), "replies end with a whole message");
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  UniqueFd peer_;          // the stream being read; guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: it uses the rest
};

// Feeds `stream` to a fresh server in the payloads that `cuts` marks.
void Serve(std::string_view stream, std::span<const size_t> cuts) {
  static ReplyChecker checker;
  NullLogger logger;
  NoChange handler;
  auto [ours, peer] = SocketPair();
  checker.Start(std::move(peer));
  {
    // The server is declared last and goes first, as its workers write
    // through the multiplexer; then the multiplexer, whose shutdown ends
    // the checker's stream.
    mux::Mux mux(std::move(ours));
    ttrpc::Server server(mux, mux::kPluginServiceConn, logger, kWorkers,
                         ttrpc::IdleReader::kServes);
    stub::RegisterPluginService(
        server, {.identity = "10-fuzz", .create_container = &handler, .on_configure = [] {}},
        logger);
    Check(server.Start().ok(), "the worker starts");
    // After each payload the reader waits for the next one, and the stub
    // has it serve the call that it read last meanwhile.
    size_t from = 0;
    for (const size_t cut : cuts) {
      server.OnPayload(stream.substr(from, cut - from));
      server.OnIdle();
      from = cut;
    }
    server.OnPayload(stream.substr(from));
    server.OnIdle();
    server.OnClose(Status(StatusCode::kEndOfInput, "EOF"));
  }
  checker.Finish();
}

}  // namespace
}  // namespace nri::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Invalid UTF-8 in a request is refused, with a line from the protobuf
  // library for each: silenced as the stub silences it.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCuts = 3;
  if (size < kCuts) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + kCuts, size - kCuts);
  size_t cuts[kCuts];
  for (size_t i = 0; i < kCuts; ++i) cuts[i] = stream.size() * data[i] / 256;
  std::sort(cuts, cuts + kCuts);
  nri::fuzz::Serve(stream, cuts);
  return 0;
}
