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

Server::Server(mux::Mux& mux, uint32_t conn_id, log::Logger& logger, size_t workers)
    : mux_(mux), conn_id_(conn_id), logger_(logger), reader_(this), workers_(workers) {}

void Server::Register(std::string service, std::string method, Method handler) {
  methods_[{std::move(service), std::move(method)}] = std::move(handler);
}

void Server::OnPayload(std::string_view payload) { reader_.Feed(payload); }

void Server::OnClose(const Status& cause) {
  // The peer hanging up, or our own close, is the normal end; calls still
  // running are abandoned and their replies dropped by the multiplexer.
  if (cause.code() == StatusCode::kEndOfInput || cause.code() == StatusCode::kClosed) return;
  const log::Field fields[] = {{"error", cause.message()}};
  logger_.Error("error receiving message", fields);
}

void Server::OnMessage(const MessageHeader& header, std::string_view payload) {
  const uint32_t stream_id = header.stream_id;
  if (stream_id % 2 == 0) {
    Reply(stream_id,
          Refusal(kCodeInvalidArgument, "StreamID must be odd for client initiated streams"));
    return;
  }
  if (header.type == kTypeData) {
    bool active;
    {
      std::lock_guard lock(active_mutex_);
      active = active_streams_.contains(stream_id);
    }
    // Unary calls take no data; on a live call it is simply ignored.
    if (!active) Reply(stream_id, Refusal(kCodeInvalidArgument, "StreamID is no longer active"));
    return;
  }
  if (header.type != kTypeRequest) return;

  if (stream_id <= last_request_stream_) {
    Reply(stream_id,
          Refusal(kCodeInvalidArgument, "StreamID cannot be re-used and must increment"));
    return;
  }
  // The id is spent even if the request turns out not to decode.
  last_request_stream_ = stream_id;

  proto::Request request;
  if (!request.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    Reply(stream_id, Refusal(kCodeInvalidArgument,
                             "unmarshal request error: proto: cannot parse ttrpc.Request"));
    return;
  }
  {
    std::lock_guard lock(active_mutex_);
    active_streams_.insert(stream_id);
  }
  workers_.Post([this, stream_id, service = std::move(*request.mutable_service()),
                 method = std::move(*request.mutable_method()),
                 body = std::move(*request.mutable_payload()),
                 context = CallContext{DeadlineFrom(request.timeout_nano())}]() mutable {
    Serve(stream_id, std::move(service), std::move(method), std::move(body), context);
  });
}

void Server::OnOversized(const MessageHeader& header) {
  Reply(header.stream_id, Refusal(kCodeResourceExhausted, MessageTooLongText(header.length)));
}

void Server::Serve(uint32_t stream_id, std::string service, std::string method, std::string payload,
                   CallContext context) {
  CallResult result;
  const auto found = methods_.find({service, method});
  if (found != methods_.end()) {
    result = found->second(context, payload);
  } else {
    // Keys sort by service first, so the service's first method, if it has
    // any, is the first key not below (service, "").
    const auto first = methods_.lower_bound({service, std::string()});
    const bool known_service = first != methods_.end() && first->first.first == service;
    result = known_service ? Refusal(kCodeUnimplemented, "method " + method)
                           : Refusal(kCodeUnimplemented, "service " + service);
  }
  Reply(stream_id, result, /*ends_call=*/true);
}

void Server::Reply(uint32_t stream_id, const CallResult& result, bool ends_call) {
  const Result<std::string> message = EncodeReply(stream_id, result);
  if (!message.ok()) {
    // The call goes unanswered rather than the connection broken for all.
    const log::Field fields[] = {{"error", message.status().message()}};
    logger_.Error("failed marshaling response", fields);
  }
  {
    std::lock_guard lock(reply_mutex_);
    if (ends_call) {
      // Under the reply lock, so that a refusal of data on this stream can
      // only follow the reply on the wire.
      std::lock_guard active_lock(active_mutex_);
      active_streams_.erase(stream_id);
    }
    if (message.ok()) queued_replies_ += message.value();
    // The thread that is writing takes this reply along.
    if (writing_) return;
    writing_ = true;
  }
  WriteQueuedReplies();
}

void Server::WriteQueuedReplies() {
  for (;;) {
    std::string replies;
    {
      std::lock_guard lock(reply_mutex_);
      if (queued_replies_.empty()) {
        writing_ = false;
        return;
      }
      replies.swap(queued_replies_);
    }
    const Status sent = mux_.Write(conn_id_, replies);
    // After the end of the multiplexer replies are dropped without a word.
    if (!sent.ok() && sent.code() != StatusCode::kClosed) {
      const log::Field fields[] = {{"error", sent.message()}};
      logger_.Error("failed sending message on channel", fields);
    }
  }
}

}  // namespace nri::ttrpc
