/*
 * Drives a peer process as a bare runtime would, over one non-blocking socket on one thread. Start
 * spawns the binary, makes the socket non-blocking and alternates SendPending and AwaitReply until
 * the peer's RegisterPlugin call has been answered and a reply to Configure has arrived. Run
 * queues copies of pre-encoded CreateContainer frames with their stream ids written in, keeps a
 * bounded number outstanding and times each reply. ReceiveAvailable cuts received bytes into
 * frames and feeds Plugin-service payloads to messages_, which was built with this object as its
 * sink; OnMessage matches each reply to its call by stream id.
 */
#include "bench/lean_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "nri/base/big_endian.h"
#include "nri/mux/frame.h"
#include "nri/proto/nri.pb.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/stub/plugin_service.h"
#include "nri/ttrpc/message.h"

namespace nri::bench {
namespace {

namespace api = ::nri::pkg::api::v1alpha1;

// A peer that sends nothing for this long has stopped.
constexpr int kPollTimeoutMs = 10000;
// How far in_ grows for each recv; a burst larger than this is taken over several AwaitReply
// rounds.
constexpr size_t kReadChunk = 64 * 1024;
// Where a frame's stream id starts: after the frame header and the
// message's length.
constexpr size_t kStreamIdOffset = mux::kFrameHeaderSize + 4;

// A steady clock, so latencies do not jump when the wall clock is set.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds that all threads of `pid` have spent on a CPU.
int64_t CpuNs(pid_t pid) {
  // The first field of each task's schedstat is its time on a CPU in nanoseconds; summing over
  // /proc/PID/task counts every thread of the peer.
  int64_t total = 0;
  // The error_code overload makes an unreadable task directory end the loop instead of throwing,
  // and a task that exits mid-walk just fails its read and adds nothing.
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t on_cpu = 0;
    if (schedstat >> on_cpu) total += on_cpu;
  }
  return total;
}

std::string Frame(uint32_t conn_id, std::string_view message) {
  char header[mux::kFrameHeaderSize];
  mux::EncodeFrameHeader({conn_id, static_cast<uint32_t>(message.size())}, header);
  return std::string(header, sizeof(header)) + std::string(message);
}

// A call of the Plugin service as it goes on the wire, on stream 0 until
// the stream id is written in.
std::string CallFrame(std::string_view method, std::string_view request) {
  ::ttrpc::Request envelope;
  envelope.set_service(stub::kPluginService);
  envelope.set_method(std::string(method));
  envelope.set_payload(std::string(request));
  // Stream id 0 lets one encoded frame serve every call; the real id is written over the four
  // bytes at kStreamIdOffset of each copy.
  return Frame(mux::kPluginServiceConn,
               ttrpc::EncodeMessage(0, ttrpc::kTypeRequest, envelope.SerializeAsString()));
}

Status Failure(std::string_view context, int error_number) {
  return Status::FromErrno(context, error_number);
}

}  // namespace

Result<std::unique_ptr<LeanRuntime>> LeanRuntime::Start(const std::string& binary) {
  std::unique_ptr<LeanRuntime> runtime(new LeanRuntime());
  testing::SpawnOptions options;
  options.path = binary;
  // The peer's stderr goes to /dev/null rather than into the benchmark's output.
  UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  options.stderr_fd = devnull.get();
  auto process = testing::PluginProcess::Spawn(options);
  if (!process.ok()) return process.status();
  runtime->process_ = std::move(process.value());
  runtime->socket_ = std::move(runtime->process_->socket());
  const int fd = runtime->socket_.get();
  // Non-blocking, so a full socket makes SendNow return 0 and the single thread goes back to
  // reading replies instead of waiting on a peer that may itself be blocked writing.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return Failure("fcntl", errno);
  }

  // The peer registers first; then it is configured, on stream 1.
  const auto pump_until = [&runtime](const bool& done) -> Status {
    // `done` is read by reference, so a flag set inside AwaitReply, by ReceiveAvailable or by
    // on_handshake_reply_, ends the loop.
    while (!done) {
      if (Status s = runtime->SendPending(); !s.ok()) return s;
      if (Status s = runtime->AwaitReply(); !s.ok()) return s;
    }
    return Status::Ok();
  };
  if (Status s = pump_until(runtime->registration_answered_); !s.ok()) {
    return s.Wrap("registration");
  }
  api::ConfigureRequest configure;
  configure.set_runtime_name("nri-bench");
  configure.set_runtime_version("1.0");
  std::string frame = CallFrame("Configure", configure.SerializeAsString());
  // next_stream_ starts at 1, so Configure goes on stream 1 and the first CreateContainer on
  // stream 3.
  PutBigEndian32(runtime->next_stream_, frame.data() + kStreamIdOffset);
  runtime->next_stream_ += 2;
  // Appended after the registration reply that ReceiveAvailable already queued in out_, so the
  // peer gets that reply first.
  runtime->out_ += frame;
  bool configured = false;
  // While pending_ is empty, every Plugin-service message is taken as the Configure reply; its
  // content is not checked.
  runtime->on_handshake_reply_ = [&configured] { configured = true; };
  if (Status s = pump_until(configured); !s.ok()) return s.Wrap("configure");
  // Cleared because the handler refers to `configured`, a local that ends with Start.
  runtime->on_handshake_reply_ = nullptr;
  return runtime;
}

Result<RunFigures> LeanRuntime::Run(const std::vector<CallCase>& cases, long calls, int in_flight) {
  struct Template {
    std::string frame;
    std::string response;  // the whole Response payload expected
  };
  // Filled completely before any Pending takes &t.response; growing the vector later would leave
  // those pointers dangling.
  std::vector<Template> templates;
  for (const CallCase& c : cases) {
    ::ttrpc::Response response;
    response.set_payload(c.expected_reply);
    templates.push_back({CallFrame("CreateContainer", c.request), response.SerializeAsString()});
  }

  pending_.assign(static_cast<size_t>(calls), Pending{});
  // Ids carry on from earlier runs: after Start this is 3, so call k of the first run goes on
  // stream 3 + 2k.
  first_stream_ = next_stream_;
  latencies_us_.clear();
  latencies_us_.reserve(static_cast<size_t>(calls));
  completed_ = 0;
  wrong_ = 0;
  RunFigures figures;

  const int64_t cpu_before = CpuNs(pid());
  const int64_t start = NowNs();
  long next = 0;
  while (completed_ < calls) {
    // Keeps at most in_flight calls issued but unanswered; with in_flight 1 the next call is
    // queued only once the previous reply has counted.
    for (; next < calls && next - completed_ < in_flight; ++next) {
      const Template& t = templates[static_cast<size_t>(next) % templates.size()];
      // The id is written into this call's copy in out_, never into the template.
      const size_t at = out_.size();
      out_ += t.frame;
      PutBigEndian32(next_stream_, out_.data() + at + kStreamIdOffset);
      next_stream_ += 2;
      // Timed from when the call is queued, so a wait in out_ for socket room counts toward
      // latency.
      pending_[static_cast<size_t>(next)] = {NowNs(), &t.response};
    }
    if (Status s = SendPending(); !s.ok()) return s;
    const long before = completed_;
    if (Status s = AwaitReply(); !s.ok()) return s;
    // Samples the peer's thread count only when completed_ crosses a multiple of 4096, e.g. from
    // 4095 to 4096, rather than reading /proc on every reply.
    if (completed_ / 4096 != before / 4096) {
      figures.max_threads =
          std::max(figures.max_threads, testing::ProcStatusNumber(pid(), "Threads:"));
    }
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  const int64_t cpu_ns = CpuNs(pid()) - cpu_before;

  std::sort(latencies_us_.begin(), latencies_us_.end());
  // With 100000 sorted latencies the median is index 50000 and p99 index 99000; with one call both
  // are index 0.
  figures.median_us = latencies_us_[latencies_us_.size() / 2];
  figures.p99_us = latencies_us_[latencies_us_.size() * 99 / 100];
  figures.calls_per_second = static_cast<double>(calls) / seconds;
  // Nanoseconds over 1e3 give microseconds, spread over all calls of the run.
  figures.cpu_us_per_call = static_cast<double>(cpu_ns) / 1e3 / static_cast<double>(calls);
  figures.max_threads = std::max(figures.max_threads, testing::ProcStatusNumber(pid(), "Threads:"));
  figures.wrong_replies = wrong_;
  // Emptying pending_ puts OnMessage back into handshake mode and drops pointers into templates,
  // which die on return.
  pending_.clear();
  return figures;
}

Status LeanRuntime::SendPending() {
  while (!out_.empty()) {
    const Result<size_t> sent = SendNow(socket_.get(), out_);
    if (!sent.ok()) return sent.status();
    if (sent.value() == 0) return Status::Ok();  // the rest when the socket has room
    // out_ always begins at the first unsent byte.
    out_.erase(0, sent.value());
  }
  return Status::Ok();
}

Status LeanRuntime::AwaitReply() {
  // POLLOUT is asked only while bytes wait; a writable socket would otherwise wake poll at once on
  // every round.
  pollfd entry{socket_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, kPollTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Failure("poll", errno);
  if (ready == 0) return Status::Failed("the peer sent nothing for 10 s");
  // Only writable: return so the caller's SendPending runs; POLLHUP or POLLERR fall through so
  // that recv reports the close or error.
  if ((entry.revents & ~POLLOUT) == 0) return Status::Ok();
  return ReceiveAvailable();
}

Status LeanRuntime::ReceiveAvailable() {
  const size_t kept = in_.size();
  // in_ keeps any partial frame from the last read; the new bytes go after it and the string is
  // cut back to what arrived.
  in_.resize(kept + kReadChunk);
  const ssize_t n = ::recv(socket_.get(), in_.data() + kept, kReadChunk, MSG_DONTWAIT);
  if (n <= 0) {
    in_.resize(kept);
    if (n == 0) return Status::Failed("the peer closed the connection");
    // EAGAIN comes when poll saw readiness but nothing is left; either case just waits for the
    // next round.
    if (errno == EAGAIN || errno == EINTR) return Status::Ok();
    return Failure("read", errno);
  }
  in_.resize(kept + static_cast<size_t>(n));

  size_t at = 0;
  while (in_.size() - at >= mux::kFrameHeaderSize) {
    const mux::FrameHeader frame = mux::DecodeFrameHeader(in_.data() + at);
    // A frame not yet whole stays in in_ from `at` onward for the next read.
    if (in_.size() - at - mux::kFrameHeaderSize < frame.length) break;
    const std::string_view payload(in_.data() + at + mux::kFrameHeaderSize, frame.length);
    at += mux::kFrameHeaderSize + frame.length;
    if (frame.conn_id == mux::kPluginServiceConn) {
      // Frames on any other connection, and runtime-service frames shorter than a message header,
      // are dropped.
      messages_.Feed(payload);
    } else if (frame.conn_id == mux::kRuntimeServiceConn &&
               payload.size() >= ttrpc::kMessageHeaderSize) {
      // The peer's one call, RegisterPlugin, in a frame of its own: it gets
      // an empty reply.
      const ttrpc::MessageHeader call = ttrpc::DecodeMessageHeader(payload.data());
      // Echoes the call's stream id with an empty Response; it leaves with the next SendPending.
      out_ += Frame(mux::kRuntimeServiceConn,
                    ttrpc::EncodeMessage(call.stream_id, ttrpc::kTypeResponse, ""));
      registration_answered_ = true;
    }
  }
  // Drops only the whole frames consumed, so a partial one moves to the front.
  in_.erase(0, at);
  return Status::Ok();
}

void LeanRuntime::OnMessage(const ttrpc::MessageHeader& header, std::string_view payload) {
  if (pending_.empty()) {
    if (on_handshake_reply_) on_handshake_reply_();
    return;
  }
  // With first_stream_ 3, a reply on stream 9 maps to index 3; an id below first_stream_ wraps
  // here but the check below rejects it first.
  const size_t index = (header.stream_id - first_stream_) / 2;
  if (header.type != ttrpc::kTypeResponse || header.stream_id < first_stream_ ||
      index >= pending_.size() || pending_[index].expected == nullptr) {
    ++wrong_;
    return;
  }
  Pending& call = pending_[index];
  // A reply with the right stream but wrong bytes is counted wrong yet still completes and is
  // timed.
  if (payload != *call.expected) ++wrong_;
  call.expected = nullptr;
  latencies_us_.push_back(static_cast<double>(NowNs() - call.sent_ns) / 1e3);
  ++completed_;
}

// The oversized message answers no call, so its call stays pending.
void LeanRuntime::OnOversized(const ttrpc::MessageHeader& /*header*/) { ++wrong_; }

}  // namespace nri::bench
