// The plugin under load, under a connection cut at every phase, and under
// lengths that announce far more than they carry, end to end.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "nri/mux/frame.h"
#include "nri/ttrpc/message.h"
#include "tests/plugin_fixture.h"
#include "tests/raw_peer.h"

namespace nri::testing {
namespace {

constexpr char kRaisedToZeroHex[] = "0a 04 32 02 22 00";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void SendRaw(int fd, std::string_view bytes) {
  const std::string_view parts[] = {bytes};
  ASSERT_TRUE(SendAll(fd, parts).ok());
}

LineList ClosedAfterStart() {
  return {"level=info msg=\"Configuring plugin 10-kuv for runtime test-runtime/1.0...\"",
          "level=info msg=\"Started plugin 10-kuv...\"",
          "level=info msg=\"ttrpc server closed 10-kuv : ttrpc: server closed\"",
          "FATAL run: ttrpc: server closed"};
}

TEST_F(PluginTest, AnswersEveryCallOfALongPipelinedBurst) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  const std::vector<Exchange> exchanges = {
      {ContainerRequest(-1).SerializeAsString(), std::string(kRaisedToZero)},
      {ContainerRequest(1).SerializeAsString(), ""}};
  EXPECT_EQ(CreateContainerBurst(exchanges, 100000, 1000), 0);
  // Nothing was refused or logged on either side.
  EXPECT_TRUE(runtime_log_.entries().empty());
  CloseAndExpectExit();
  EXPECT_EQ(Lines(), Concat(StartLines("10-kuv"), ClosedAfterStart()));
}

// How the runtime's end leaves the last bytes it sends before it goes.
struct Cut {
  const char* name;
  std::string bytes;
  // The error line that the plugin's ttrpc layer writes, if any.
  std::optional<std::string> logged;
};

std::vector<Cut> Cuts() {
  const std::string message =
      ttrpc::EncodeMessage(3, ttrpc::kTypeRequest, std::string(100, 'x'));
  const std::string frame = Frames(mux::kPluginServiceConn, message);
  return {
      {"in a frame's header", frame.substr(0, 5),
       "level=error msg=\"error receiving message\" error=\"failed to read header from trunk: "
       "unexpected EOF\""},
      {"in a frame's payload", frame.substr(0, 30),
       "level=error msg=\"error receiving message\" error=\"failed to read payload from trunk: "
       "unexpected EOF\""},
      {"in a message's header", Frames(mux::kPluginServiceConn, message.substr(0, 4)), std::nullopt},
      {"in a message's payload", Frames(mux::kPluginServiceConn, message.substr(0, 60)),
       std::nullopt},
  };
}

TEST_F(PluginTest, EndsPromptlyWhenCutInsideAFrameOrMessageAfterStart) {
  for (const Cut& cut : Cuts()) {
    ASSERT_NO_FATAL_FAILURE(StartConfigured());
    SendRaw(raw_socket_.get(), cut.bytes);
    ::shutdown(raw_socket_.get(), SHUT_WR);
    const int status = WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << cut.name;
    LineList expected = Concat(StartLines("10-kuv"), ClosedAfterStart());
    if (cut.logged) expected.insert(expected.end() - 2, *cut.logged);
    EXPECT_EQ(Lines(), expected) << cut.name;
  }
}

TEST_F(PluginTest, EndsPromptlyWhenCutInsideAFrameBeforeTheRegistrationReply) {
  for (const Cut& cut : Cuts()) {
    ASSERT_NO_FATAL_FAILURE(Start({}, Registration::kHold));
    SendRaw(raw_socket_.get(), cut.bytes);
    ::shutdown(raw_socket_.get(), SHUT_WR);
    const int status = WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << cut.name;
    LineList expected = StartLines("10-kuv");
    if (cut.logged) expected.push_back(*cut.logged);
    expected.push_back("FATAL run: failed to register with NRI/Runtime: ttrpc: closed");
    EXPECT_EQ(Lines(), expected) << cut.name;
    runtime_.reset();  // releases the registration call it still holds
  }
}

TEST_F(PluginTest, RefusesAFrameLongerThanItsLimitWithoutReadingIt) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  char header[mux::kFrameHeaderSize];
  mux::EncodeFrameHeader({mux::kPluginServiceConn, 0xFFFFFFFFu}, header);
  SendRaw(raw_socket_.get(), std::string_view(header, sizeof(header)));
  // The plugin ends on the header alone, with the runtime's end still open.
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  LineList expected = Concat(StartLines("10-kuv"), ClosedAfterStart());
  expected.insert(expected.end() - 2,
                  "level=error msg=\"error receiving message\" error=\"failed to read payload "
                  "from trunk: frame length 4294967295 exceeds the limit of 4194314 bytes\"");
  EXPECT_EQ(Lines(), expected);
}

TEST_F(PluginTest, SkipsAHugeMessageWithoutGrowing) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  const long peak_before = ProcStatusNumber(plugin_->pid(), "VmHWM:");
  // Announce 4 GiB and send 64 MiB of it, in frames of the largest size.
  char header[ttrpc::kMessageHeaderSize];
  ttrpc::EncodeMessageHeader({0xFFFFFFFFu, 3, ttrpc::kTypeRequest, 0}, header);
  SendRaw(raw_socket_.get(), Frames(mux::kPluginServiceConn, std::string_view(header, sizeof(header))));
  const std::string junk(mux::kMaxFramePayload, 'j');
  const std::string junk_frame = Frames(mux::kPluginServiceConn, junk);
  for (int i = 0; i < 16; ++i) SendRaw(raw_socket_.get(), junk_frame);
  // A Synchronize after the junk is only answered once all of it is read.
  // It cannot be: the plugin still skips the rest of the 4 GiB, so the
  // memory figure is read while the skipping goes on.
  const long peak_after = ProcStatusNumber(plugin_->pid(), "VmHWM:");
  EXPECT_GT(peak_before, 0);
  // Sanitizers keep freed memory in quarantine and shadow it, which is not
  // the plugin's own: the bound holds for the plain build.
  if (!kSanitized) {
    EXPECT_LT(peak_after - peak_before, 16 * 1024) << "KiB grown while skipping";
  }
  CloseAndExpectExit();
}

TEST_F(PluginTest, RefusesAnOversizedMessageAndAnswersTheNextCall) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  // Announce one byte over the limit and send all of it.
  const std::string too_long(ttrpc::kMaxMessageSize + 1, 'x');
  SendRaw(raw_socket_.get(),
          Frames(mux::kPluginServiceConn,
                ttrpc::EncodeMessage(1001, ttrpc::kTypeRequest, too_long)));
  // The refusal goes to stream 1001, which the runtime's client never used:
  // it drops the reply and logs it.
  auto reply = runtime_->Call("CreateContainer", ContainerRequest(-7).SerializeAsString());
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(Hex(reply.value()), kRaisedToZeroHex);
  CloseAndExpectExit();
  EXPECT_EQ(Lines(), Concat(StartLines("10-kuv"), ClosedAfterStart()));
}

}  // namespace
}  // namespace nri::testing
