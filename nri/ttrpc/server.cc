#include "nri/ttrpc/server.h"

#include "nri/proto/ttrpc.pb.h"
#include "nri/ttrpc/message.h"

namespace nri::ttrpc {
namespace {

namespace proto = ::ttrpc;
using std::chrono::steady_clock;

// The deadline that timeout_nano asks for, or none. A timeout beyond the
// clock's range is a deadline at the end of time, not an overflow.
std::optional<steady_clock::time_point> DeadlineFrom(int64_t timeout_nano) {
  if (timeout_nano <= 0) return std::nullopt;
  const steady_clock::time_point now = steady_clock::now();
  const std::chrono::nanoseconds timeout(timeout_nano);
  if (timeout >= steady_clock::time_point::max() - now) return steady_clock::time_point::max();
  return now + std::chrono::duration_cast<steady_clock::duration>(timeout);
}

// The response message that carries `result`, or why none can be sent.
Result<std::string> EncodeReply(uint32_t stream_id, const CallResult& result) {
  proto::Response response;
  if (result.code == kCodeOk) {
    response.set_payload(result.payload);
  } else {
    response.mutable_status()->set_code(result.code);
    response.mutable_status()->set_message(result.message);
  }
  std::string body;
  if (!response.SerializeToString(&body)) {
    return Status::Failed("proto: cannot encode ttrpc.Response");
  }
  // The peer would refuse a longer one.
  if (body.size() > kMaxMessageSize) return Status::Failed(MessageTooLongText(body.size()));
  return EncodeMessage(stream_id, kTypeResponse, body);
}

CallResult Refusal(int32_t code, std::string message) {
  return CallResult{code, std::move(message), {}};
}

}  // namespace

Server::Server(mux::Mux& mux, uint32_t conn_id, log::Logger& logger, size_t workers,
               IdleReader idle_reader)
    : mux_(mux),
      conn_id_(conn_id),
      logger_(logger),
      idle_reader_(idle_reader),
      reader_(this),
      workers_(workers) {}

void Server::Register(std::string service, std::string method, Method handler) {
  methods_[{std::move(service), std::move(method)}] = std::move(handler);
}

void Server::OnPayload(std::string_view payload) { reader_.Feed(payload); }

void Server::OnIdle() {
  if (!held_call_) return;
  Call call = std::move(*held_call_);
  held_call_.reset();
  Serve(std::move(call), /*on_reader=*/true);
}

void Server::OnClose(const Status& cause) {
  // Calls not yet answered are abandoned: the multiplexer drops their replies.
  held_call_.reset();
  // The peer hanging up, or our own close, is the normal end.
  if (cause.code() == StatusCode::kEndOfInput || cause.code() == StatusCode::kClosed) return;
  const log::Field fields[] = {{"error", cause.message()}};
  logger_.Error(cause.code() == StatusCode::kWriteFailed ? "failed sending message on channel"
                                                         : "error receiving message",
                fields);
}

void Server::OnMessage(const MessageHeader& header, std::string_view payload) {
  const uint32_t stream_id = header.stream_id;
  if (stream_id % 2 == 0) {
    Reply(stream_id,
          Refusal(kCodeInvalidArgument, "StreamID must be odd for client initiated streams"),
          /*on_reader=*/true);
    return;
  }
  if (header.type == kTypeData) {
    bool active;
    {
      std::lock_guard lock(active_mutex_);
      active = active_streams_.contains(stream_id);
    }
    // Unary calls take no data; on a live call it is simply ignored.
    if (!active) {
      Reply(stream_id, Refusal(kCodeInvalidArgument, "StreamID is no longer active"),
            /*on_reader=*/true);
    }
    return;
  }
  if (header.type != kTypeRequest) return;

  if (stream_id <= last_request_stream_) {
    Reply(stream_id,
          Refusal(kCodeInvalidArgument, "StreamID cannot be re-used and must increment"),
          /*on_reader=*/true);
    return;
  }
  // The id is spent even if the request turns out not to decode.
  last_request_stream_ = stream_id;

  proto::Request request;
  if (!request.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    Reply(stream_id,
          Refusal(kCodeInvalidArgument,
                  "unmarshal request error: proto: cannot parse ttrpc.Request"),
          /*on_reader=*/true);
    return;
  }
  {
    std::lock_guard lock(active_mutex_);
    active_streams_.insert(stream_id);
  }
  Call call{stream_id, std::move(*request.mutable_service()),
            std::move(*request.mutable_method()), std::move(*request.mutable_payload()),
            CallContext{DeadlineFrom(request.timeout_nano())}};
  if (idle_reader_ == IdleReader::kWaits) {
    Post(std::move(call));
    return;
  }
  // A call that another follows goes to a worker at once; the last one of a
  // burst waits for the reader, which would otherwise wait for the socket
  // while a worker wakes up.
  if (held_call_) Post(std::move(*held_call_));
  held_call_ = std::move(call);
}

void Server::OnOversized(const MessageHeader& header) {
  Reply(header.stream_id, Refusal(kCodeResourceExhausted, MessageTooLongText(header.length)),
        /*on_reader=*/true);
}

void Server::Post(Call call) {
  workers_.Post([this, call = std::move(call)]() mutable {
    Serve(std::move(call), /*on_reader=*/false);
  });
}

void Server::Serve(Call call, bool on_reader) {
  CallResult result;
  const auto found = methods_.find({call.service, call.method});
  if (found != methods_.end()) {
    result = found->second(call.context, call.payload);
  } else {
    // Keys sort by service first, so the service's first method, if it has
    // any, is the first key not below (service, "").
    const auto first = methods_.lower_bound({call.service, std::string()});
    const bool known_service = first != methods_.end() && first->first.first == call.service;
    result = known_service ? Refusal(kCodeUnimplemented, "method " + call.method)
                           : Refusal(kCodeUnimplemented, "service " + call.service);
  }
  Reply(call.stream_id, result, on_reader);
  // Only once the reply is queued: a refusal of data on this stream can
  // then only follow it on the wire.
  std::lock_guard lock(active_mutex_);
  active_streams_.erase(call.stream_id);
}

void Server::Reply(uint32_t stream_id, const CallResult& result, bool on_reader) {
  const Result<std::string> message = EncodeReply(stream_id, result);
  if (!message.ok()) {
    // The call goes unanswered rather than the connection broken for all.
    const log::Field fields[] = {{"error", message.status().message()}};
    logger_.Error("failed marshaling response", fields);
    return;
  }
  // A failed write ends the multiplexer, and OnClose tells of it; after the
  // end, replies are dropped without a word.
  if (!on_reader) {
    (void)mux_.Write(conn_id_, message.value());
    return;
  }
  const Result<mux::WriteProgress> progress = mux_.WriteNoWait(conn_id_, message.value());
  if (progress.ok() && progress.value() == mux::WriteProgress::kNeedsFlush) {
    workers_.Post([this] { (void)mux_.Flush(); });
  }
}

}  // namespace nri::ttrpc
