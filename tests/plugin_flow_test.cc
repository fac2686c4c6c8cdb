// The plugin against runtimes that read their replies late, or stop reading
// them, and against a socket handed over in non-blocking mode, end to end
// through the built binary.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "nri/mux/frame.h"
#include "nri/mux/mux.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/stub/plugin_service.h"
#include "nri/ttrpc/message.h"
#include "nri/ttrpc/message_reader.h"
#include "nri/ttrpc/status_code.h"
#include "tests/plugin_fixture.h"
#include "tests/raw_peer.h"

namespace nri::testing {
namespace {

using std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string CallMessage(uint32_t stream_id, std::string_view method, std::string_view payload) {
  ::ttrpc::Request request;
  request.set_service(stub::kPluginService);
  request.set_method(std::string(method));
  request.set_payload(std::string(payload));
  return Frames(mux::kPluginServiceConn,
                ttrpc::EncodeMessage(stream_id, ttrpc::kTypeRequest, request.SerializeAsString()));
}

// Messages as they come on one connection, which may share or span frames.
class MessageQueue : public ttrpc::MessageReader::Sink {
 public:
  void OnMessage(const ttrpc::MessageHeader& header, std::string_view payload) override {
    messages.push_back({header, std::string(payload)});
  }
  void OnOversized(const ttrpc::MessageHeader& header) override {
    ADD_FAILURE() << "the plugin sent a message of " << header.length << " bytes";
  }

  std::deque<Message> messages;
};

// The runtime's side played by hand on the raw socket, so that it can hold
// back its reading the way a busy or stalled runtime does.
class HandRuntime {
 public:
  explicit HandRuntime(UniqueFd socket) : fd_(std::move(socket)) {
    // A plugin that stops reading or writing for good fails the test
    // rather than hanging it.
    const timeval timeout{10, 0};
    EXPECT_EQ(setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
    EXPECT_EQ(setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  }

  int fd() const { return fd_.get(); }

  Status Send(std::string_view bytes) {
    const std::string_view parts[] = {bytes};
    return SendAll(fd_.get(), parts);
  }

  // The next message on connection `conn_id`; fails the test and gives an
  // empty message when none comes.
  Message Next(uint32_t conn_id) {
    std::deque<Message>& queue = (conn_id == mux::kPluginServiceConn ? replies_ : calls_).messages;
    while (queue.empty()) {
      std::string header(mux::kFrameHeaderSize, '\0');
      Status status = ReadFull(fd_.get(), header);
      const mux::FrameHeader frame = mux::DecodeFrameHeader(header.data());
      std::string payload(status.ok() ? frame.length : 0, '\0');
      if (status.ok()) status = ReadFull(fd_.get(), payload);
      if (!status.ok()) {
        ADD_FAILURE() << "no message from the plugin: " << status.message();
        return {};
      }
      (frame.conn_id == mux::kPluginServiceConn ? reply_reader_ : call_reader_).Feed(payload);
    }
    Message message = std::move(queue.front());
    queue.pop_front();
    return message;
  }

  // Answers the plugin's registration and configures it.
  void Handshake() {
    const Message registration = Next(mux::kRuntimeServiceConn);
    ASSERT_EQ(registration.header.type, ttrpc::kTypeRequest);
    ASSERT_TRUE(
        Send(Frames(mux::kRuntimeServiceConn,
                    ttrpc::EncodeMessage(registration.header.stream_id, ttrpc::kTypeResponse, "")))
            .ok());
    api::ConfigureRequest configure;
    configure.set_runtime_name("test-runtime");
    configure.set_runtime_version("1.0");
    ASSERT_TRUE(Send(CallMessage(1, "Configure", configure.SerializeAsString())).ok());
    const Message reply = Next(mux::kPluginServiceConn);
    ASSERT_EQ(reply.header.stream_id, 1u);
  }

 private:
  UniqueFd fd_;
  MessageQueue replies_;  // connection 1: replies to the runtime's calls
  MessageQueue calls_;    // connection 2: the plugin's calls
  ttrpc::MessageReader reply_reader_{&replies_};
  ttrpc::MessageReader call_reader_{&calls_};
};

class FlowTest : public ::testing::Test {
 protected:
  void Start(SpawnOptions options = {}) {
    options.path = PluginBinary();
    auto plugin = PluginProcess::Spawn(options);
    ASSERT_TRUE(plugin.ok()) << plugin.status().message();
    plugin_ = std::move(plugin.value());
    runtime_ = std::make_unique<HandRuntime>(std::move(plugin_->socket()));
  }

  void StartConfigured() {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(runtime_->Handshake());
  }

  // The CreateContainer reply that call `k` of a run expects: even calls ask
  // for a negative value.
  static std::string CreateCall(uint32_t stream_id, long k) {
    return CallMessage(stream_id, "CreateContainer",
                       ContainerRequest(k % 2 == 0 ? -1 : 1).SerializeAsString());
  }

  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<HandRuntime> runtime_;
};

TEST_F(FlowTest, ReadsCallsWhileTheRuntimeLeavesRepliesUnreadThenAnswersAll) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  // Far more replies than the socket holds: the plugin must keep reading
  // calls while its replies wait.
  constexpr long kCalls = 4000;
  for (long k = 0; k < kCalls; ++k) {
    const Status sent = runtime_->Send(CreateCall(static_cast<uint32_t>(3 + 2 * k), k));
    ASSERT_TRUE(sent.ok()) << "call " << k << " was not read: " << sent.message();
  }
  std::map<uint32_t, std::string> replies;
  for (long k = 0; k < kCalls; ++k) {
    Message reply = runtime_->Next(mux::kPluginServiceConn);
    ASSERT_EQ(reply.header.type, ttrpc::kTypeResponse);
    replies[reply.header.stream_id] = std::move(reply.payload);
  }
  ASSERT_EQ(replies.size(), static_cast<size_t>(kCalls));
  for (long k = 0; k < kCalls; ++k) {
    const auto reply = replies.find(static_cast<uint32_t>(3 + 2 * k));
    ASSERT_NE(reply, replies.end()) << "no reply to call " << k;
    ::ttrpc::Response response;
    ASSERT_TRUE(response.ParseFromString(reply->second));
    EXPECT_FALSE(response.has_status());
    EXPECT_EQ(response.payload(), k % 2 == 0 ? kRaisedToZero : "") << "call " << k;
  }
}

TEST_F(FlowTest, StopsReadingWhileItsRepliesPileUpAndResumesAsTheyAreRead) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  const long idle_kib = ProcStatusNumber(plugin_->pid(), "VmRSS:");
  ASSERT_GT(idle_kib, 0);
  // Each call names a method that does not exist, and the refusal names it
  // back: every call of 256 KiB gets a reply as large.
  const std::string method(256 * 1024, 'm');
  const size_t calls = 3 * mux::kMaxWriteBacklog / method.size();
  std::vector<std::string> frames;
  for (size_t k = 0; k < calls; ++k) {
    frames.push_back(CallMessage(static_cast<uint32_t>(3 + 2 * k), method, ""));
  }

  // Send without reading until the plugin takes no more.
  size_t sent = 0;
  size_t offset = 0;  // into frames[sent]
  for (; sent < calls; ++sent, offset = 0) {
    while (offset < frames[sent].size()) {
      pollfd writable{runtime_->fd(), POLLOUT, 0};
      if (poll(&writable, 1, 2000) == 0) break;
      const ssize_t n = ::send(runtime_->fd(), frames[sent].data() + offset,
                               frames[sent].size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      ASSERT_TRUE(n > 0 || errno == EAGAIN) << strerror(errno);
      if (n > 0) offset += static_cast<size_t>(n);
    }
    if (offset > 0 && offset < frames[sent].size()) break;
  }
  ASSERT_LT(sent, calls) << "the plugin read every call while none of its replies was read";
  const long held_kib = ProcStatusNumber(plugin_->pid(), "VmRSS:") - idle_kib;
  // Sanitizers keep freed memory in quarantine: the bound holds for the
  // plain build. The slack covers the calls being served when it paused.
  if (!kSanitized) {
    EXPECT_LT(held_kib, static_cast<long>(mux::kMaxWriteBacklog / 1024) + 2048)
        << "KiB held while stalled, with " << sent << " calls sent";
  }

  // Read every reply, while the rest of the calls go out as the plugin
  // takes them.
  std::thread sender([&] {
    for (; sent < calls; ++sent, offset = 0) {
      const Status status = runtime_->Send(std::string_view(frames[sent]).substr(offset));
      ASSERT_TRUE(status.ok()) << status.message();
    }
  });
  std::map<uint32_t, int> seen;
  for (size_t k = 0; k < calls; ++k) {
    const Message reply = runtime_->Next(mux::kPluginServiceConn);
    ::ttrpc::Response response;
    ASSERT_TRUE(response.ParseFromString(reply.payload));
    EXPECT_EQ(response.status().code(), ttrpc::kCodeUnimplemented);
    EXPECT_EQ(response.status().message(), "method " + method);
    ++seen[reply.header.stream_id];
  }
  sender.join();
  EXPECT_EQ(seen.size(), calls);
  EXPECT_EQ(seen.begin()->first, 3u);
  EXPECT_EQ(seen.rbegin()->first, 3 + 2 * (calls - 1));
}

TEST_F(FlowTest, EndsTheRunWhenTheRuntimeStopsReading) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  ASSERT_EQ(::shutdown(runtime_->fd(), SHUT_RD), 0);
  // The first reply cannot be written; the runtime goes on sending until
  // the plugin has gone.
  for (long k = 0; k < 10000; ++k) {
    if (!runtime_->Send(CreateCall(static_cast<uint32_t>(3 + 2 * k), k)).ok()) break;
  }
  // The runtime's end stays open: only the failed write can end the run.
  std::optional<int> status = plugin_->Wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the plugin did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;

  LineList lines = StableLines(plugin_->Stderr());
  const std::string failed_write =
      "level=error msg=\"failed sending message on channel\" error=\"write: broken pipe\"";
  EXPECT_LE(std::count(lines.begin(), lines.end(), failed_write), 1);
  lines.erase(std::remove(lines.begin(), lines.end(), failed_write), lines.end());
  EXPECT_EQ(lines, Concat(StartLines("10-kuv"),
                          {"level=info msg=\"Configuring plugin 10-kuv for runtime "
                           "test-runtime/1.0...\"",
                           "level=info msg=\"Started plugin 10-kuv...\"",
                           "level=info msg=\"ttrpc server closed 10-kuv : ttrpc: server closed\"",
                           "FATAL run: ttrpc: server closed"}));
}

TEST_F(FlowTest, GivesUpARegistrationThatCannotBeWrittenAtTheDeadline) {
  // A name and an index that together outgrow the socket's buffer, and a
  // runtime that reads nothing: the write itself must time out.
  const std::string name(130000, 'n');
  const std::string idx(130000, '1');
  SpawnOptions options;
  options.environment = {{"NRI_PLUGIN_NAME", name}, {"NRI_PLUGIN_IDX", idx}};
  const steady_clock::time_point start = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::optional<int> status = plugin_->Wait(kExitTimeout);
  const steady_clock::duration waited = steady_clock::now() - start;
  ASSERT_TRUE(status.has_value()) << "the plugin did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(15));
  const LineList lines = StableLines(plugin_->Stderr());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "FATAL run: failed to register with NRI/Runtime: context deadline exceeded");
}

TEST_F(PluginTest, ServesOverASocketHandedOverInNonBlockingMode) {
  SpawnOptions options;
  options.nonblocking_socket = true;
  ASSERT_NO_FATAL_FAILURE(StartConfigured(options));

  // A pipelined burst.
  const std::vector<Exchange> exchanges = {
      {ContainerRequest(-1).SerializeAsString(), std::string(kRaisedToZero)},
      {ContainerRequest(1).SerializeAsString(), ""}};
  EXPECT_EQ(CreateContainerBurst(exchanges, 2000, 2000), 0);

  // Messages far larger than the socket's buffer, each way: a container
  // with a large environment, and an unknown method whose refusal names it.
  api::CreateContainerRequest large = ContainerRequest(-4);
  large.mutable_container()->add_env(std::string(3 * 1024 * 1024, 'e'));
  auto reply = runtime_->Call("CreateContainer", large.SerializeAsString());
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply.value(), kRaisedToZero);
  const std::string long_method(3 * 1024 * 1024, 'x');
  auto refused = runtime_->Call(long_method, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().message() ==
              "rpc error: code = Unimplemented desc = method " + long_method);

  CloseAndExpectExit();
  EXPECT_EQ(Lines(), Concat(StartLines("10-kuv"),
                            {"level=info msg=\"Configuring plugin 10-kuv for runtime "
                             "test-runtime/1.0...\"",
                             "level=info msg=\"Started plugin 10-kuv...\"",
                             "level=info msg=\"ttrpc server closed 10-kuv : ttrpc: server "
                             "closed\"",
                             "FATAL run: ttrpc: server closed"}));
}

}  // namespace
}  // namespace nri::testing
