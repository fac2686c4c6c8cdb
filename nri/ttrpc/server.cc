#include "nri/ttrpc/server.h"

#include "nri/base/allocator.h"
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

// Calls waiting for a worker that add up to this many bytes are worth a
// worker's wake-up: their decoding takes a millisecond or more, and the
// reader reads on meanwhile. Smaller ones wait for the reader, which serves
// them for less than the wake-up would cost, and without two threads
// contending for the allocator.
constexpr size_t kWorthAWakeUp = 256 * 1024;

// Calls of this many bytes in all may leave enough free memory scattered
// through the heap to be worth giving back once none is in flight.
constexpr size_t kReleaseAfterBytes = 1024 * 1024;

// Set while the multiplexer's reader serves calls itself, so that their
// replies never wait for the socket.
thread_local bool serving_on_reader = false;

CallResult Refusal(int32_t code, std::string message) {
  return CallResult{code, std::move(message), {}};
}

}  // namespace

google::protobuf::ArenaOptions DecodeArenaOptions(char* first_block) {
  google::protobuf::ArenaOptions options;
  options.initial_block = first_block;
  options.initial_block_size = kDecodeFirstBlockSize;
  // Blocks grow from the size of a typical container's records to a size
  // that the allocator maps on its own (see TuneAllocator), so that a large
  // request's blocks go back to the system with the arena.
  options.start_block_size = 16 * 1024;
  options.max_block_size = 1024 * 1024;
  return options;
}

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
  if (idle_reader_ == IdleReader::kServes) {
    unwoken_bytes_ = 0;
    serving_on_reader = true;
    while (workers_.RunOne()) {
    }
    serving_on_reader = false;
  }
  FlushReaderReplies();
}

void Server::OnClose(const Status& cause) {
  // Calls not yet answered are abandoned and their replies dropped. The
  // peer hanging up, or our own close, is the normal end.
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
  Post(std::move(call));
}

void Server::OnOversized(const MessageHeader& header) {
  Reply(header.stream_id, Refusal(kCodeResourceExhausted, MessageTooLongText(header.length)),
        /*on_reader=*/true);
}

void Server::Post(Call call) {
  const size_t call_size = call.payload.size() + call.method.size() + call.service.size();
  calls_in_flight_.fetch_add(1);
  bytes_since_release_.fetch_add(call_size);
  auto task = [this, call = std::move(call)]() mutable {
    Serve(std::move(call), /*on_reader=*/serving_on_reader);
  };
  if (idle_reader_ == IdleReader::kWaits) {
    workers_.Post(std::move(task));
    return;
  }
  unwoken_bytes_ += call_size;
  workers_.Queue(std::move(task));
  if (unwoken_bytes_ >= kWorthAWakeUp) {
    workers_.Wake();
    unwoken_bytes_ = 0;
  }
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
  Reply(call.stream_id, result, on_reader, /*ends_call=*/true);
  call = Call();
  if (calls_in_flight_.fetch_sub(1) == 1) {
    size_t bytes = bytes_since_release_.load();
    if (bytes >= kReleaseAfterBytes && bytes_since_release_.compare_exchange_strong(bytes, 0)) {
      ReleaseFreeMemory();
    }
  }
}

void Server::Reply(uint32_t stream_id, const CallResult& result, bool on_reader, bool ends_call) {
  const Result<std::string> message = EncodeReply(stream_id, result);
  if (!message.ok()) {
    // The call goes unanswered rather than the connection broken for all.
    const log::Field fields[] = {{"error", message.status().message()}};
    logger_.Error("failed marshaling response", fields);
  }
  {
    // A call's stream ends as its reply is queued, under the lock that the
    // reader takes to tell whether a stream is live: its refusal of data on
    // an ended stream can only follow the reply, and a peer that has the
    // reply finds the stream ended.
    std::unique_lock lock(active_mutex_, std::defer_lock);
    if (ends_call) {
      lock.lock();
      active_streams_.erase(stream_id);
    }
    // After the end of the multiplexer, replies are dropped without a word.
    if (message.ok()) (void)mux_.Enqueue(conn_id_, message.value());
  }
  // The reader sends its replies once idle; a worker sends them now. A
  // failed write ends the multiplexer, and OnClose tells of it.
  if (!on_reader) (void)mux_.Flush();
}

void Server::FlushReaderReplies() {
  const Result<mux::WriteProgress> progress = mux_.FlushNoWait();
  if (progress.ok() && progress.value() == mux::WriteProgress::kNeedsFlush) {
    workers_.Post([this] { (void)mux_.Flush(); }, WorkerPool::Runner::kWorkerOnly);
  }
}

}  // namespace nri::ttrpc
