// The serving side of ttrpc on one logical connection: unary calls only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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

// A method that decodes `Req`, calls `fn(context, request)` and encodes the
// `Resp` that it returns. A request that does not decode never reaches `fn`:
// it gets Internal, "ttrpc: error unmarshalling payload: ...". `fn` returns
// Result<Resp>; an error becomes status Unknown with the error's text.
template <typename Req, typename Resp, typename Fn>
Method UnaryMethod(Fn fn) {
  return [fn = std::move(fn)](const CallContext& context, std::string_view bytes) -> CallResult {
    Req request;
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

class Server : public mux::Receiver, private MessageReader::Sink {
 public:
  // Replies go out through `mux` on `conn_id`; calls run on `workers`
  // threads. `mux` and `logger` must outlive the server.
  Server(mux::Mux& mux, uint32_t conn_id, log::Logger& logger, size_t workers);

  // Before the multiplexer starts. `service` is the full service name.
  void Register(std::string service, std::string method, Method handler);

  // Runs one call that still waits for a worker on the calling thread, if
  // there is one. A receiver wrapping this server may call it from OnIdle
  // when no method ever blocks: a reader with nothing to read then serves
  // the call itself rather than sleep while a worker wakes up for it.
  void RunWaitingCall() { (void)workers_.RunOne(); }

  // mux::Receiver
  void OnPayload(std::string_view payload) override;
  void OnClose(const Status& cause) override;

 private:
  // MessageReader::Sink
  void OnMessage(const MessageHeader& header, std::string_view payload) override;
  void OnOversized(const MessageHeader& header) override;

  // Runs on a worker.
  void Serve(uint32_t stream_id, std::string service, std::string method, std::string payload,
             CallContext context);
  // Sends `result` on `stream_id`; `ends_call` also retires the stream of a
  // call. Refusals go out from the reader thread, replies from workers.
  void Reply(uint32_t stream_id, const CallResult& result, bool ends_call = false);
  // Writes queued replies until none is left.
  void WriteQueuedReplies();

  mux::Mux& mux_;
  const uint32_t conn_id_;
  log::Logger& logger_;
  MessageReader reader_;
  std::map<std::pair<std::string, std::string>, Method> methods_;  // fixed once serving
  uint32_t last_request_stream_ = 0;                               // reader thread only

  std::mutex active_mutex_;            // taken inside reply_mutex_, never around it
  std::set<uint32_t> active_streams_;  // guarded by active_mutex_

  // Replies queue in order; one thread at a time writes the queue, taking
  // along the replies that finish while it writes, so that workers never
  // wait on each other's system calls.
  std::mutex reply_mutex_;
  std::string queued_replies_;  // guarded by reply_mutex_
  bool writing_ = false;        // guarded by reply_mutex_
  WorkerPool workers_;      // last: its threads stop before the rest goes
};

}  // namespace nri::ttrpc
