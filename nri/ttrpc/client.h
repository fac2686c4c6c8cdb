// The calling side of ttrpc on one logical connection: unary calls only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nri/base/status.h"
#include "nri/log/logger.h"
#include "nri/mux/mux.h"
#include "nri/ttrpc/message_reader.h"

namespace nri::ttrpc {

class Client : public mux::Receiver, private MessageReader::Sink {
 public:
  // `mux` and `logger` must outlive the client.
  Client(mux::Mux& mux, uint32_t conn_id, log::Logger& logger);

  // Sends one request (stream ids 1, 3, 5, ...) and blocks until its reply,
  // the deadline or the end of the connection; the deadline covers the
  // write as well as the wait for the reply. Gives the encoded reply, or:
  //   "rpc error: code = <name> desc = <message>" for a non-zero status;
  //   "unexpected \"<type>\" message received: protocol error";
  //   "context deadline exceeded" once the deadline has passed;
  //   "ttrpc: closed" when the connection ends first.
  // timeout_nano carries the time left until `deadline`, if there is one.
  // `on_result`, if given, sees the outcome on the reader thread before the
  // caller wakes, so that what it records is in place before the reader
  // goes on to what the peer sent after the reply.
  using ResultHook = std::function<void(const Result<std::string>&)>;
  Result<std::string> Call(std::string_view service, std::string_view method,
                           std::string_view request, Deadline deadline,
                           ResultHook on_result = nullptr);

  // Decodes the reply into `reply` on success, and then, on the reader
  // thread as above, runs `on_reply` if given.
  template <typename Req, typename Resp>
  Status Call(std::string_view service, std::string_view method, const Req& request, Resp* reply,
              Deadline deadline, std::function<void()> on_reply = nullptr) {
    bool decoded = false;
    // The hook runs before this call returns, if at all, so it may refer to
    // the locals.
    Result<std::string> bytes =
        Call(service, method, request.SerializeAsString(), deadline,
             [reply, &decoded, &on_reply](const Result<std::string>& result) {
               decoded = result.ok() && reply->ParseFromString(result.value());
               if (decoded && on_reply) on_reply();
             });
    if (!bytes.ok()) return bytes.status();
    if (!decoded) {
      return Status::Failed("ttrpc: failed to decode reply as " + reply->GetTypeName());
    }
    return Status::Ok();
  }

  // Sends one request without waiting; `done` later runs exactly once, on
  // the multiplexer's reader thread, with the reply or the failure (as for
  // Call; there is no deadline). A failed send runs nothing and is returned.
  // `done` must not wait for another reply on this connection: it holds up
  // the reader that would deliver it.
  using Callback = std::function<void(Result<std::string>)>;
  Status CallAsync(std::string_view service, std::string_view method, std::string_view request,
                   Callback done);

  // mux::Receiver
  void OnPayload(std::string_view payload) override;
  void OnClose(const Status& cause) override;

 private:
  // MessageReader::Sink
  void OnMessage(const MessageHeader& header, std::string_view payload) override;
  void OnOversized(const MessageHeader& header) override;

  // Registers `done` under a new stream id and sends the request. When the
  // send fails, `done` is withdrawn unrun and the failure returned, unless
  // the end of the connection has run it already.
  Status Send(std::string_view service, std::string_view method, std::string_view request,
              Deadline deadline, Callback done, uint32_t* stream_id);
  // Removes and gives the callback waiting on `stream_id`; logs and gives
  // nothing when no call waits there.
  Callback TakePending(uint32_t stream_id);

  mux::Mux& mux_;
  const uint32_t conn_id_;
  log::Logger& logger_;
  MessageReader reader_;

  // Keeps requests on the wire in the order of their stream ids, which the
  // peer requires to increase. Taken before mutex_, never by the reader.
  std::mutex send_mutex_;

  std::mutex mutex_;
  uint32_t next_stream_ = 1;              // guarded by mutex_
  std::map<uint32_t, Callback> pending_;  // guarded by mutex_
  bool closed_ = false;                   // guarded by mutex_
};

}  // namespace nri::ttrpc
