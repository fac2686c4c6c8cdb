#include "nri/mux/mux.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include "nri/base/buffered_reader.h"
#include "nri/mux/frame.h"

namespace nri::mux {
namespace {

// Frames up to this size, header included, are read in bursts into one
// buffer and handed over in place; longer ones are read on their own.
constexpr size_t kReadBufferSize = 64 * 1024;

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
  if (reader_.joinable()) reader_.join();
}

Status Mux::Open(uint32_t id, Receiver* receiver) {
  const std::string name = "multiplexer: connection " + std::to_string(id);
  if (id == kReservedConnId) return Status::Failed(name + " is reserved");
  if (started_) return Status::Failed(name + " opened after the start");
  if (!receivers_.emplace(id, receiver).second) return Status::Failed(name + " already open");
  return Status::Ok();
}

void Mux::Start() {
  if (started_) return;
  started_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
}

Status Mux::Write(uint32_t id, std::string_view payload) {
  std::lock_guard write_lock(write_mutex_);
  if (IsClosing()) return Closed();
  char header[kFrameHeaderSize];
  size_t offset = 0;
  do {
    const size_t length = std::min<size_t>(payload.size() - offset, kMaxFramePayload);
    EncodeFrameHeader({id, static_cast<uint32_t>(length)}, header);
    const std::string_view parts[] = {{header, kFrameHeaderSize}, payload.substr(offset, length)};
    Status sent = SendAll(socket_.get(), parts);
    // A write cut off by the end of the multiplexer is no failure of its
    // own: the end already tells the story.
    if (!sent.ok()) return IsClosing() ? Closed() : sent;
    offset += length;
  } while (offset < payload.size());
  return Status::Ok();
}

void Mux::Close() {
  {
    std::lock_guard lock(state_mutex_);
    if (closing_) return;
    closing_ = true;
  }
  // Shutting down rather than closing keeps the descriptor number ours, so
  // a writer in another thread can never reach a reused descriptor.
  ::shutdown(socket_.get(), SHUT_RDWR);
}

Status Mux::Wait() {
  std::unique_lock lock(state_mutex_);
  ended_cv_.wait(lock, [this] { return ended_; });
  return end_cause_;
}

bool Mux::IsClosing() {
  std::lock_guard lock(state_mutex_);
  return closing_;
}

void Mux::ReadLoop() {
  Status cause = ReadFrames();
  {
    std::lock_guard lock(state_mutex_);
    // Close() sets the flag before its shutdown can reach the reader, so a
    // set flag means that the end was ours, whatever the read saw.
    if (closing_) cause = Closed();
    closing_ = true;
  }
  // Whatever ended the reader ends every logical connection, for the peer
  // and for our writers alike.
  ::shutdown(socket_.get(), SHUT_RDWR);
  for (const auto& [id, receiver] : receivers_) receiver->OnClose(cause);
  {
    std::lock_guard lock(state_mutex_);
    end_cause_ = cause;
    ended_ = true;
  }
  ended_cv_.notify_all();
}

Status Mux::ReadFrames() {
  BufferedReader reader(socket_.get(), kReadBufferSize);
  for (;;) {
    if (!HasWholeFrame(reader)) {
      for (const auto& [id, receiver] : receivers_) receiver->OnIdle();
    }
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
