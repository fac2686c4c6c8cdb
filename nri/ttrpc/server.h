// The serving side of ttrpc on one logical connection: unary calls only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/arena.h>

#include "nri/base/status.h"
#include "nri/log/logger.h"
#include "nri/mux/mux.h"
#include "nri/ttrpc/message_reader.h"
#include "nri/ttrpc/status_code.h"
#include "nri/ttrpc/worker_pool.h"

namespace nri::ttrpc {

struct CallContext {
  // From the request's timeout_nano; nothing enforces it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The outcome of one call: the encoded reply when `code` is 0, else a status.
struct CallResult {
  int32_t code = kCodeOk;
  std::string message;
  std::string payload;
};

using Method = std::function<CallResult(const CallContext&, std::string_view request)>;

// The arena that a request is decoded into: its records go in a few
// blocks, the first on the caller's stack, and all go at once with it, so
// that even a request of many thousand records leaves no heap behind.
inline constexpr size_t kDecodeFirstBlockSize = 8 * 1024;
google::protobuf::ArenaOptions DecodeArenaOptions(char* first_block);

// A method that decodes `Req`, calls `fn(context, request)` and encodes the
// `Resp` that it returns. A request that does not decode never reaches `fn`:
// it gets Internal, "ttrpc: error unmarshalling payload: ...". `fn` returns
// Result<Resp>; an error becomes status Unknown with the error's text.
template <typename Req, typename Resp, typename Fn>
Method UnaryMethod(Fn fn) {
  return [fn = std::move(fn)](const CallContext& context, std::string_view bytes) -> CallResult {
    alignas(std::max_align_t) char first_block[kDecodeFirstBlockSize];
    google::protobuf::Arena arena(DecodeArenaOptions(first_block));
    Req& request = *google::protobuf::Arena::CreateMessage<Req>(&arena);
    if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return {kCodeInternal,
              "ttrpc: error unmarshalling payload: proto: cannot parse " + request.GetTypeName(),
              {}};
    }
    Result<Resp> reply = fn(context, request);
    if (!reply.ok()) return {kCodeUnknown, reply.status().message(), {}};
    CallResult result;
    reply.value().SerializeToString(&result.payload);
    return result;
  };
}

// Whether the multiplexer's reader serves calls itself. With kServes, a
// call waits in the workers' queue without waking one, unless the calls
// waiting add up to enough work to be worth a worker's wake-up; the reader,
// once it has no whole frame left to read, serves those still waiting
// rather than sleep while a worker wakes up. Only for services whose
// methods never block: the reader reads nothing while it serves.
enum class IdleReader { kWaits, kServes };

class Server : public mux::Receiver, private MessageReader::Sink {
 public:
  // Replies go out through `mux` on `conn_id`; calls run on `workers`
  // threads. `mux` and `logger` must outlive the server.
  Server(mux::Mux& mux, uint32_t conn_id, log::Logger& logger, size_t workers,
         IdleReader idle_reader = IdleReader::kWaits);

  // Before the multiplexer starts. `service` is the full service name.
  void Register(std::string service, std::string method, Method handler);

  // Starts the workers, before the multiplexer; fails when a thread cannot
  // be had.
  Status Start() { return workers_.Start(); }

  // mux::Receiver
  void OnPayload(std::string_view payload) override;
  // With IdleReader::kServes, serves the calls that no worker has taken;
  // then sends the replies that the reader has queued.
  void OnIdle() override;
  void OnClose(const Status& cause) override;

 private:
  struct Call {
    uint32_t stream_id;
    std::string service;
    std::string method;
    std::string payload;
    CallContext context;
  };

  // MessageReader::Sink
  void OnMessage(const MessageHeader& header, std::string_view payload) override;
  void OnOversized(const MessageHeader& header) override;

  // Hands the call to the workers (see IdleReader).
  void Post(Call call);
  // Runs the call and sends its reply; `on_reader` when the multiplexer's
  // reader runs it.
  void Serve(Call call, bool on_reader);
  // Sends `result` on `stream_id`, and `ends_call` ends the stream of a
  // call; the reader's replies wait in the multiplexer's queue until it is
  // idle, or a worker writes.
  void Reply(uint32_t stream_id, const CallResult& result, bool on_reader,
             bool ends_call = false);
  // Sends the replies that the reader queued, together: one system call for
  // a burst. The reader never waits for the socket: what it cannot send at
  // once is left to a worker.
  void FlushReaderReplies();

  mux::Mux& mux_;
  const uint32_t conn_id_;
  log::Logger& logger_;
  const IdleReader idle_reader_;
  MessageReader reader_;
  std::map<std::pair<std::string, std::string>, Method> methods_;  // fixed once serving
  uint32_t last_request_stream_ = 0;                               // reader thread only
  // Bytes of the calls queued since a worker was last woken; reader only.
  size_t unwoken_bytes_ = 0;

  // Calls handed over and not yet answered, and the bytes of the calls
  // since free memory was last given back: after a burst, the thread that
  // finishes its last call gives back what the burst left in the heap.
  std::atomic<size_t> calls_in_flight_ = 0;
  std::atomic<size_t> bytes_since_release_ = 0;

  std::mutex active_mutex_;
  std::set<uint32_t> active_streams_;  // guarded by active_mutex_
  WorkerPool workers_;  // last: its threads stop before the rest goes
};

}  // namespace nri::ttrpc
