/*
 * Sends ttrpc requests on one logical connection of a multiplexer and matches replies to them by
 * stream id. Send wraps the request in an envelope, takes a stream id and parks the completion
 * callback in pending_ before writing; replies come in through OnPayload and the reader, and
 * TakePending removes the callback so that it runs at most once. OnClose marks the client closed
 * and fails all that is pending. Call waits on top of this, with a deadline; CallAsync only sends.
 */
#include "nri/ttrpc/client.h"

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "nri/proto/ttrpc.pb.h"
#include "nri/ttrpc/message.h"
#include "nri/ttrpc/status_code.h"

namespace nri::ttrpc {
namespace {

namespace proto = ::ttrpc;
using std::chrono::steady_clock;

Status ClosedError() { return Status(StatusCode::kClosed, "ttrpc: closed"); }
Status DeadlineError() { return Status::Failed("context deadline exceeded"); }

// What a waiting Call shares with the callback that completes it; each call
// waits on its own, so a reply wakes only its caller.
struct PendingCall {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<std::string>> result;  // guarded by mutex
};

}  // namespace

Client::Client(mux::Mux& mux, uint32_t conn_id, log::Logger& logger)
    : mux_(mux), conn_id_(conn_id), logger_(logger), reader_(this) {}

Result<std::string> Client::Call(std::string_view service, std::string_view method,
                                 std::string_view request, Deadline deadline,
                                 ResultHook on_result) {
  // A deadline already passed fails before a stream id is taken or anything is written.
  if (deadline && *deadline <= steady_clock::now()) return DeadlineError();
  // Shared rather than on the stack, since the callback is held in pending_ or by the reader,
  // apart from this frame.
  auto call = std::make_shared<PendingCall>();
  uint32_t stream_id = 0;
  Status sent = Send(
      service, method, request, deadline,
      [call, on_result = std::move(on_result)](Result<std::string> result) {
        // The hook runs on the thread that completes the call, before the caller wakes, so its
        // work is done by the time Call returns.
        if (on_result) on_result(result);
        {
          std::lock_guard lock(call->mutex);
          call->result = std::move(result);
        }
        call->done_cv.notify_one();
      },
      &stream_id);
  if (!sent.ok()) return sent;

  const auto finished = [&call] { return call->result.has_value(); };
  std::unique_lock lock(call->mutex);
  // On timeout, erasing the callback decides who finishes: still in pending_ means no reply can
  // complete the call, so it fails here.
  if (deadline && !call->done_cv.wait_until(lock, *deadline, finished)) {
    lock.unlock();
    {
      std::lock_guard pending_lock(mutex_);
      if (pending_.erase(stream_id) > 0) return DeadlineError();
    }
    // The reader has taken the callback already and is about to run it.
    lock.lock();
  }
  // Either there is no deadline or the callback was already taken, which always ends in a result,
  // so this waits without a limit.
  call->done_cv.wait(lock, finished);
  return std::move(*call->result);
}

Status Client::CallAsync(std::string_view service, std::string_view method,
                         std::string_view request, Callback done) {
  uint32_t stream_id = 0;
  return Send(service, method, request, std::nullopt, std::move(done), &stream_id);
}

Status Client::Send(std::string_view service, std::string_view method, std::string_view request,
                    Deadline deadline, Callback done, uint32_t* stream_id) {
  proto::Request envelope;
  envelope.set_service(std::string(service));
  envelope.set_method(std::string(method));
  envelope.set_payload(std::string(request));
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - steady_clock::now());
    // A deadline that passes while we encode still travels as a deadline.
    envelope.set_timeout_nano(std::max<int64_t>(left.count(), 1));
  }
  const std::string body = envelope.SerializeAsString();
  // Checked before any lock, so an oversized request takes no stream id.
  if (body.size() > kMaxMessageSize) {
    return Status::Failed("ttrpc: " + MessageTooLongText(body.size()));
  }

  // Held across id assignment and the write, so requests reach the multiplexer in the order of
  // their stream ids.
  std::lock_guard send_lock(send_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return ClosedError();
    *stream_id = next_stream_;
    next_stream_ += 2;
    // Parked before the write, so a reply that arrives at once finds its callback.
    pending_.emplace(*stream_id, std::move(done));
  }
  Status written = mux_.Write(conn_id_, EncodeMessage(*stream_id, kTypeRequest, body), deadline);
  if (written.ok()) return Status::Ok();
  {
    std::lock_guard lock(mutex_);
    // Nothing to erase means a reply or the close already took the callback and reports through
    // it; Ok keeps the outcome from being reported twice.
    if (pending_.erase(*stream_id) == 0) return Status::Ok();
  }
  if (written.code() == StatusCode::kTimedOut) return DeadlineError();
  return written.code() == StatusCode::kClosed ? ClosedError() : written;
}

void Client::OnPayload(std::string_view payload) { reader_.Feed(payload); }

void Client::OnClose(const Status& /*cause*/) {
  std::map<uint32_t, Callback> failed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapped out under the lock and failed outside it, so callbacks run without mutex_ held;
    // closed_ makes every later Send fail.
    failed.swap(pending_);
  }
  for (auto& [stream_id, done] : failed) done(ClosedError());
}

void Client::OnMessage(const MessageHeader& header, std::string_view payload) {
  const Callback done = TakePending(header.stream_id);
  if (!done) return;
  // Only a response may complete a call; any other type fails it as a protocol error.
  if (header.type != kTypeResponse) {
    done(Status::Failed("unexpected \"" + MessageTypeName(header.type) +
                        "\" message received: protocol error"));
    return;
  }
  proto::Response response;
  if (!response.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    Status failure = Status::Failed("ttrpc: cannot decode response: proto: cannot parse " +
                                    response.GetTypeName());
    const log::Field fields[] = {{"error", failure.message()},
                                 {"stream", std::to_string(header.stream_id)}};
    logger_.Error("ttrpc: failed to handle message", fields);
    done(std::move(failure));
    return;
  }
  const proto::Status& status = response.status();
  // A non-OK status with message "x" becomes "rpc error: code = <its name> desc = x".
  if (status.code() != kCodeOk) {
    done(Status::Failed("rpc error: code = " + CodeName(status.code()) +
                        " desc = " + status.message()));
    return;
  }
  done(std::move(*response.mutable_payload()));
}

void Client::OnOversized(const MessageHeader& header) {
  const Callback done = TakePending(header.stream_id);
  // An oversized message still completes its call, with the length its header gave, so the caller
  // is not left waiting.
  if (done) done(Status::Failed("ttrpc: " + MessageTooLongText(header.length)));
}

Client::Callback Client::TakePending(uint32_t stream_id) {
  Callback done;
  {
    std::lock_guard lock(mutex_);
    const auto pending = pending_.find(stream_id);
    if (pending != pending_.end()) {
      done = std::move(pending->second);
      pending_.erase(pending);
    }
  }
  // Logged outside the lock; ids erased at their deadline land here too.
  if (!done) {
    const log::Field fields[] = {{"stream", std::to_string(stream_id)}};
    logger_.Error("ttrpc: received message on inactive stream", fields);
  }
  return done;
}

}  // namespace nri::ttrpc
