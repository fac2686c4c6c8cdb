#include "nri/mux/mux.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "nri/base/buffered_reader.h"
#include "nri/mux/frame.h"

namespace nri::mux {
namespace {

// Frames up to this size, header included, are read in bursts into one
// buffer and handed over in place; longer ones are read on their own.
constexpr size_t kReadBufferSize = 64 * 1024;

// Write buffers that grew past this for a burst are given back once it has
// gone out.
constexpr size_t kKeptWriteBufferSize = 64 * 1024;

Status Closed() { return Status(StatusCode::kClosed, "multiplexer closed"); }

// Inside a frame even a clean end of input cuts the frame short.
Status TrunkReadFailure(std::string_view part, const Status& cause) {
  std::string message = "failed to read ";
  message += part;
  message += " from trunk: ";
  message += cause.code() == StatusCode::kEndOfInput ? "unexpected EOF" : cause.message();
  return Status::Failed(std::move(message));
}

bool HasWholeFrame(const BufferedReader& reader) {
  if (reader.buffered() < kFrameHeaderSize) return false;
  const FrameHeader header = DecodeFrameHeader(reader.Peek(kFrameHeaderSize).data());
  return reader.buffered() - kFrameHeaderSize >= header.length;
}

}  // namespace

Mux::Mux(UniqueFd socket) : socket_(std::move(socket)) {}

Mux::~Mux() {
  Close();
  if (reader_.joinable()) reader_.Join();
}

Status Mux::Open(uint32_t id, Receiver* receiver) {
  const std::string name = "multiplexer: connection " + std::to_string(id);
  if (id == kReservedConnId) return Status::Failed(name + " is reserved");
  if (started_) return Status::Failed(name + " opened after the start");
  if (!receivers_.emplace(id, receiver).second) return Status::Failed(name + " already open");
  return Status::Ok();
}

Status Mux::Start() {
  if (started_) return Status::Ok();
  Result<Thread> reader = Thread::Start([this] { ReadLoop(); });
  if (!reader.ok()) return reader.status();
  reader_ = std::move(reader).value();
  started_ = true;
  return Status::Ok();
}

Status Mux::Write(uint32_t id, std::string_view payload, Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Closed();
    QueueFrames(id, payload);
    if (!ClaimWriting()) return Status::Ok();
  }
  return SendQueued(deadline);
}

Status Mux::Enqueue(uint32_t id, std::string_view payload) {
  std::lock_guard lock(mutex_);
  if (closing_) return Closed();
  QueueFrames(id, payload);
  return Status::Ok();
}

Result<WriteProgress> Mux::FlushNoWait() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Closed();
    if (!ClaimWriting()) return WriteProgress::kDone;
  }
  // A deadline that has always passed: whatever the socket does not take at
  // once stays queued.
  const Status sent = SendQueued(std::chrono::steady_clock::time_point::min());
  if (sent.code() == StatusCode::kTimedOut) return WriteProgress::kNeedsFlush;
  if (!sent.ok()) return sent;
  return WriteProgress::kDone;
}

Status Mux::Flush() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Closed();
    if (!ClaimWriting()) return Status::Ok();
  }
  return SendQueued(std::nullopt);
}

void Mux::QueueFrames(uint32_t id, std::string_view payload) {
  const size_t before = queue_.size();
  char header[kFrameHeaderSize];
  size_t offset = 0;
  do {
    const size_t length = std::min<size_t>(payload.size() - offset, kMaxFramePayload);
    EncodeFrameHeader({id, static_cast<uint32_t>(length)}, header);
    queue_.append(header, kFrameHeaderSize);
    queue_.append(payload.substr(offset, length));
    offset += length;
  } while (offset < payload.size());
  backlog_.fetch_add(queue_.size() - before);
}

bool Mux::ClaimWriting() {
  if (writing_ || queue_.empty()) return false;
  writing_ = true;
  return true;
}

Status Mux::SendQueued(Deadline deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        writing_ = false;
        // A burst's buffers are not kept for the life of the connection.
        if (queue_.capacity() > kKeptWriteBufferSize) std::string().swap(queue_);
        if (sending_.capacity() > kKeptWriteBufferSize) std::string().swap(sending_);
        return Status::Ok();
      }
      sending_.clear();
      sending_.swap(queue_);
    }
    std::string_view rest = sending_;
    while (!rest.empty()) {
      const Result<size_t> sent = SendNow(socket_.get(), rest);
      if (!sent.ok()) return FailWrite(sent.status());
      if (sent.value() == 0) {
        const Status ready = WaitUntilReady(socket_.get(), POLLOUT, deadline);
        if (ready.code() == StatusCode::kTimedOut) {
          StopWriting(sending_.size() - rest.size());
          return ready;
        }
        if (!ready.ok()) return FailWrite(ready);
        continue;
      }
      rest.remove_prefix(sent.value());
      const size_t backlog = backlog_.fetch_sub(sent.value());
      if (backlog >= kMaxWriteBacklog && backlog - sent.value() < kMaxWriteBacklog) {
        std::lock_guard lock(mutex_);
        if (reader_waiting_) room_cv_.notify_one();
      }
    }
  }
}

void Mux::StopWriting(size_t sent) {
  std::lock_guard lock(mutex_);
  // The rest goes first, and in the batch's own buffer, so that a stalled
  // backlog is held once rather than in two buffers.
  sending_.erase(0, sent);
  sending_ += queue_;
  queue_.swap(sending_);
  std::string().swap(sending_);
  writing_ = false;
}

Status Mux::FailWrite(const Status& failure) {
  std::unique_lock lock(mutex_);
  writing_ = false;
  // A write cut off by the end of the multiplexer is no failure of its
  // own: the end already tells the story.
  if (closing_) return Closed();
  write_failure_ = Status(StatusCode::kWriteFailed, failure.message());
  Status reported = write_failure_;
  CloseLocked(lock);
  return reported;
}

void Mux::Close() {
  std::unique_lock lock(mutex_);
  if (!closing_) CloseLocked(lock);
}

void Mux::CloseLocked(std::unique_lock<std::mutex>& lock) {
  closing_ = true;
  lock.unlock();
  room_cv_.notify_all();
  // Shutting down rather than closing keeps the descriptor number ours, so
  // a writer in another thread can never reach a reused descriptor.
  ::shutdown(socket_.get(), SHUT_RDWR);
}

Status Mux::Wait() {
  if (!started_) return Closed();
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [this] { return ended_; });
  return end_cause_;
}

bool Mux::WaitForRoom() {
  std::unique_lock lock(mutex_);
  reader_waiting_ = true;
  room_cv_.wait(lock, [this] { return closing_ || backlog_.load() < kMaxWriteBacklog; });
  reader_waiting_ = false;
  return !closing_;
}

void Mux::ReadLoop() {
  Status cause = ReadFrames();
  {
    std::lock_guard lock(mutex_);
    // A set flag means that the end was ours or a failed write's, whatever
    // the read saw: Close() sets it before its shutdown can reach the reader.
    if (closing_) cause = write_failure_.ok() ? Closed() : write_failure_;
    closing_ = true;
    // Nothing more goes out.
    std::string().swap(queue_);
  }
  // Whatever ended the reader ends every logical connection, for the peer
  // and for our writers alike.
  ::shutdown(socket_.get(), SHUT_RDWR);
  for (const auto& [id, receiver] : receivers_) receiver->OnClose(cause);
  {
    std::lock_guard lock(mutex_);
    end_cause_ = cause;
    ended_ = true;
  }
  ended_cv_.notify_all();
}

Status Mux::ReadFrames() {
  BufferedReader reader(socket_.get(), kReadBufferSize);
  for (;;) {
    // Waiting for the socket to drain is idle time as much as waiting for
    // the peer is.
    const bool backlog_full = backlog_.load(std::memory_order_relaxed) >= kMaxWriteBacklog;
    if (backlog_full || !HasWholeFrame(reader)) {
      for (const auto& [id, receiver] : receivers_) receiver->OnIdle();
    }
    if (backlog_full && !WaitForRoom()) return Closed();

    Status status = reader.Fill(kFrameHeaderSize);
    if (status.code() == StatusCode::kEndOfInput) return status;
    if (!status.ok()) return TrunkReadFailure("header", status);

    const FrameHeader header = DecodeFrameHeader(reader.Peek(kFrameHeaderSize).data());
    if (header.length > kMaxFramePayload) {
      return TrunkReadFailure(
          "payload",
          Status::Failed("frame length " + std::to_string(header.length) +
                         " exceeds the limit of " + std::to_string(kMaxFramePayload) + " bytes"));
    }
    // A frame is handed over only once all of it has arrived: bytes of a
    // frame cut short never reach a logical connection.
    const size_t frame_size = kFrameHeaderSize + header.length;
    // A frame too long for the buffer. Left uninitialised, so that its pages
    // become resident only as its bytes arrive, not on the header alone.
    std::unique_ptr<char[]> large;
    std::string_view payload;
    if (frame_size <= reader.capacity()) {
      status = reader.Fill(frame_size);
      if (!status.ok()) return TrunkReadFailure("payload", status);
      payload = reader.Peek(frame_size).substr(kFrameHeaderSize);
      reader.Consume(frame_size);
    } else {
      reader.Consume(kFrameHeaderSize);
      large.reset(new char[header.length]);
      status = reader.ReadInto({large.get(), header.length});
      if (!status.ok()) return TrunkReadFailure("payload", status);
      payload = std::string_view(large.get(), header.length);
    }

    // Frames for a connection that is not open are read and dropped.
    const auto receiver = receivers_.find(header.conn_id);
    if (receiver != receivers_.end()) receiver->second->OnPayload(payload);
  }
}

}  // namespace nri::mux
