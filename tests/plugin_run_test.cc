// The plugin's start, its lines on standard error and each way its run ends,
// end to end through the built binary.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "nri/mux/frame.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/stub/plugin_service.h"
#include "nri/ttrpc/message.h"
#include "tests/plugin_fixture.h"
#include "tests/raw_peer.h"

namespace nri::testing {
namespace {

// The standard error of a whole run that ends when the runtime closes the connection: the start
// lines, then configuring, started, the server's close and the fatal line. `identity` is idx-name,
// such as `"10-kuv"`, and `runtime` is name/version.
LineList RunLines(const std::string& identity, const std::string& runtime) {
  return Concat(StartLines(identity),
                {"level=info msg=\"Configuring plugin " + identity + " for runtime " + runtime +
                     "...\"",
                 "level=info msg=\"Started plugin " + identity + "...\"",
                 "level=info msg=\"ttrpc server closed " + identity + " : ttrpc: server closed\"",
                 "FATAL run: ttrpc: server closed"});
}

TEST_F(PluginTest, WritesEachLineOfAWholeRunInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  // Synchronize and CreateContainer add no lines of their own, since the expected lines are
  // exactly `RunLines`.
  ASSERT_TRUE(runtime_->Synchronize(false).ok());
  ASSERT_TRUE(runtime_->CreateContainer(ContainerRequest(-3)).ok());
  CloseAndExpectExit();
  EXPECT_EQ(Lines(), RunLines("10-kuv", "test-runtime/1.0"));
  // The registration carries name and index separately, and the logged identity joins them as
  // `"10-kuv"`.
  EXPECT_EQ(registered_.plugin_name(), "kuv");
  EXPECT_EQ(registered_.plugin_idx(), "10");
}

TEST_F(PluginTest, TakesNameAndIndexFromTheEnvironment) {
  struct Case {
    std::optional<std::string> name, idx;
    std::string want_name, want_idx;
  };
  // `std::nullopt` removes the variable, and an empty value falls back to the default just as a
  // missing one does. A single space is kept as it is, and the index is not required to be a
  // number (`"7x"`).
  const Case cases[] = {
      {std::nullopt, std::nullopt, "kuv", "10"},
      {"", "", "kuv", "10"},
      {" ", std::nullopt, " ", "10"},
      {"oom", std::nullopt, "oom", "10"},
      {std::nullopt, "7x", "kuv", "7x"},
      {"policy", "99", "policy", "99"},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.environment = {{"NRI_PLUGIN_NAME", c.name}, {"NRI_PLUGIN_IDX", c.idx}};
    ASSERT_NO_FATAL_FAILURE(Start(options));
    EXPECT_EQ(registered_.plugin_name(), c.want_name);
    EXPECT_EQ(registered_.plugin_idx(), c.want_idx);
    CloseAndExpectExit();
    const std::string identity = c.want_idx + "-" + c.want_name;
    LineList lines = Lines();
    ASSERT_GE(lines.size(), 1u);
    // Only the first start line is compared, because it is the one that carries the identity.
    EXPECT_EQ(lines[0], StartLines(identity)[0]);
  }
}

TEST_F(PluginTest, ShowsOnlyTheBaseNameOfItsFirstArgument) {
  const std::string binary = PluginBinary();
  struct Case {
    std::vector<std::string> arguments;
    std::string shown;
    bool no_arguments = false;
  };
  // Extra arguments are ignored. A trailing slash is dropped (`"/opt/nri/plugins/10-kuv/"` shows
  // `"10-kuv"`), slashes alone collapse to `"/"`, and an empty first argument shows `"."`, as does
  // an argv with no entries at all.
  const Case cases[] = {
      {{binary, "--help", "-v"}, "nri-oom-plugin"},
      {{"/opt/nri/plugins/10-kuv/"}, "10-kuv"},
      {{"///"}, "/"},
      {{""}, "."},
      {{}, ".", true},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    // `path` fixes what is executed, so the first argument is free to be any string.
    options.path = binary;
    options.arguments = c.arguments;
    // This separates an argv with no entries from one whose first entry is empty; both cases show
    // `"."`.
    options.no_arguments = c.no_arguments;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    CloseAndExpectExit();
    const LineList lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "level=info msg=\"Created plugin 10-kuv (" + c.shown +
                            ", handles CreateContainer)\"");
  }
}

// A Unix-domain stream socket that listens under an abstract name that the
// kernel picks.
UniqueFd ListeningSocket() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // An all-zero path, with the length passed as just the family's size, asks Linux to autobind the
  // socket to an abstract name.
  const sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) != 0 ||
      listen(fd.get(), 1) != 0) {
    // The invalid descriptor makes the test's `ASSERT` fail instead of handing a broken socket to
    // a case.
    return UniqueFd();
  }
  return fd;
}

TEST_F(PluginTest, RefusesABadInheritedSocket) {
  // Stream sockets that carry no connection: the run must end at once
  // rather than fail its first write.
  const UniqueFd listening = ListeningSocket();
  ASSERT_TRUE(listening.valid());
  const UniqueFd unconnected(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(unconnected.valid());

  struct Case {
    std::string value;
    std::string error;
    int fd3 = -1;  // what the plugin gets as descriptor 3; -1: a connected socket
  };
  // Parse errors come first: text, a leading space, a lone sign, and one past INT64_MAX.
  // -9223372036854775808 fits in an int64, so it parses and then fails as a descriptor, like -1
  // and 77. Descriptor 2 is not a socket, and descriptor 3 is a socket with no peer, whether it
  // listens or was never connected.
  const Case cases[] = {
      {"abc", "invalid socket in environment (NRI_PLUGIN_SOCKET=\"abc\"): parsing \"abc\": "
              "invalid syntax"},
      {" 3", "invalid socket in environment (NRI_PLUGIN_SOCKET=\" 3\"): parsing \" 3\": "
             "invalid syntax"},
      {"-", "invalid socket in environment (NRI_PLUGIN_SOCKET=\"-\"): parsing \"-\": "
            "invalid syntax"},
      {"9223372036854775808",
       "invalid socket in environment (NRI_PLUGIN_SOCKET=\"9223372036854775808\"): parsing "
       "\"9223372036854775808\": value out of range"},
      {"-9223372036854775808",
       "invalid socket (-9223372036854775808) in environment: fd -9223372036854775808: bad "
       "file descriptor"},
      {"-1", "invalid socket (-1) in environment: fd -1: bad file descriptor"},
      {"77", "invalid socket (77) in environment: fd 77: bad file descriptor"},
      {"2", "invalid socket (2) in environment: fd 2: socket operation on non-socket"},
      {"3", "invalid socket (3) in environment: fd 3: transport endpoint is not connected",
       listening.get()},
      {"3", "invalid socket (3) in environment: fd 3: transport endpoint is not connected",
       unconnected.get()},
  };
  for (const Case& c : cases) {
    // Two cases share the value `"3"`, so the index, taken by pointer difference, names the case.
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    SpawnOptions options;
    options.path = PluginBinary();
    options.environment = {{"NRI_PLUGIN_SOCKET", c.value}};
    options.socket_fd = c.fd3;
    auto plugin = PluginProcess::Spawn(options);
    ASSERT_TRUE(plugin.ok());
    std::optional<int> status = plugin.value()->Wait(kExitTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.value;
    // Only the first start line appears before `"Using connection"`; the run ends before
    // registering.
    EXPECT_EQ(StableLines(plugin.value()->Stderr()),
              (LineList{StartLines("10-kuv")[0],
                        "level=info msg=\"Using connection \\\"" + c.value +
                            "\\\" from environment...\"",
                        "FATAL run: " + c.error}));
  }
}

// A leading `+` parses, so descriptor 3 is used and start-up completes.
TEST_F(PluginTest, AcceptsASignedDescriptorNumber) {
  SpawnOptions options;
  options.environment = {{"NRI_PLUGIN_SOCKET", "+3"}};
  ASSERT_NO_FATAL_FAILURE(Start(options));
  CloseAndExpectExit();
}

TEST_F(PluginTest, EndsWhenTheRuntimeRefusesRegistration) {
  ASSERT_NO_FATAL_FAILURE(Start({}, Registration::kRefuse));
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(Lines(), Concat(StartLines("10-kuv"),
                            {"FATAL run: failed to register with NRI/Runtime: rpc error: code = "
                             "Unknown desc = plugin registration refused"}));
}

TEST_F(PluginTest, GivesUpRegistrationAfterFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  // `kHold` never answers the registration. `start` is taken before `Start`, so `waited` includes
  // spawning the process.
  ASSERT_NO_FATAL_FAILURE(Start({}, Registration::kHold));
  const int status = WaitForExit();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(Lines(), Concat(StartLines("10-kuv"),
                            {"FATAL run: failed to register with NRI/Runtime: context deadline "
                             "exceeded"}));
}

TEST_F(PluginTest, EndsWhenTheConnectionIsLostDuringRegistration) {
  ASSERT_NO_FATAL_FAILURE(Start({}, Registration::kHold));
  // Closing while the registration still waits gives `"ttrpc: closed"` rather than the deadline.
  CloseAndExpectExit();
  EXPECT_EQ(Lines(), Concat(StartLines("10-kuv"),
                            {"FATAL run: failed to register with NRI/Runtime: ttrpc: closed"}));
}

TEST_F(PluginTest, EndsWhenTheConnectionIsLostBeforeConfigure) {
  // `Start` registers but does not configure.
  ASSERT_NO_FATAL_FAILURE(Start());
  // Calls are served before Configure too.
  ASSERT_TRUE(runtime_->Synchronize(false).ok());
  CloseAndExpectExit();
  EXPECT_EQ(Lines(), Concat(StartLines("10-kuv"),
                            {"FATAL run: failed to start plugin: connection closed before "
                             "Configure"}));
}

TEST_F(PluginTest, StartsOnceRegisteredAndConfiguredInEitherOrder) {
  ASSERT_NO_FATAL_FAILURE(Start({}, Registration::kHold));
  // Configure comes while the registration still waits for its reply; it
  // is answered, but start-up is not complete.
  auto configure = runtime_->Configure("early", "0.1");
  ASSERT_TRUE(configure.ok()) << configure.status().message();
  // The same subscription that every Configure gets, even before the registration is answered.
  EXPECT_EQ(configure->events(), 0x8);
  const LineList configured = Concat(
      StartLines("10-kuv"), {"level=info msg=\"Configuring plugin 10-kuv for runtime early/0.1...\""});
  // No `"Started"` line yet: start-up needs both the registration reply and Configure.
  EXPECT_EQ(LinesOnce(configured), configured);

  // Once the reply comes, `"Started"` follows at once, without a second Configure.
  runtime_->ReleaseRegistration();
  const LineList started = Concat(configured, {"level=info msg=\"Started plugin 10-kuv...\""});
  EXPECT_EQ(LinesOnce(started), started);
  CloseAndExpectExit();
}

TEST_F(PluginTest, ServesOnAfterShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  // Shutdown ends nothing: the plugin still answers, is alive 100 ms later, and writes the same
  // lines as any run.
  ASSERT_TRUE(runtime_->Shutdown().ok());
  auto reply = runtime_->Call("CreateContainer", ContainerRequest(-1).SerializeAsString());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(Hex(reply.value()), "0a 04 32 02 22 00");
  EXPECT_FALSE(plugin_->Wait(std::chrono::milliseconds(100)).has_value());
  CloseAndExpectExit();
  EXPECT_EQ(Lines(), RunLines("10-kuv", "test-runtime/1.0"));
}

TEST_F(PluginTest, SigtermEndsItHoweverItWasStarted) {
  struct Case {
    std::vector<int> ignored, blocked;
  };
  // SIGTERM ignored, blocked, or both when the plugin starts; in every case it must still end the
  // process.
  const Case cases[] = {{{SIGTERM}, {}}, {{}, {SIGTERM}}, {{SIGTERM}, {SIGTERM}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    SpawnOptions options;
    options.ignored_signals = c.ignored;
    options.blocked_signals = c.blocked;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_EQ(kill(plugin_->pid(), SIGTERM), 0);
    const int status = WaitForExit();
    // Death by the signal itself, not exit status 1, and no fatal line after the start lines.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_EQ(Lines(), StartLines("10-kuv"));
  }
}

TEST_F(PluginTest, SigtermPendingAtStartEndsItBeforeItWritesAnything) {
  SpawnOptions options;
  options.path = PluginBinary();
  options.blocked_signals = {SIGTERM};
  // SIGTERM is already pending, held back by the mask, when the plugin starts; once the plugin
  // clears its mask it dies before writing a single line.
  options.raised_signals = {SIGTERM};
  auto plugin = PluginProcess::Spawn(options);
  ASSERT_TRUE(plugin.ok());
  std::optional<int> status = plugin.value()->Wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << plugin.value()->Stderr();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  EXPECT_EQ(plugin.value()->Stderr(), "");
}

TEST_F(PluginTest, SighupStaysIgnoredWhenStartedIgnored) {
  SpawnOptions options;
  options.ignored_signals = {SIGHUP};
  ASSERT_NO_FATAL_FAILURE(StartConfigured(options));
  // An inherited ignored SIGHUP stays ignored: afterwards the plugin still answers and has not
  // exited.
  ASSERT_EQ(kill(plugin_->pid(), SIGHUP), 0);
  EXPECT_TRUE(runtime_->Synchronize(false).ok());
  EXPECT_FALSE(plugin_->Wait(std::chrono::milliseconds(100)).has_value());
  CloseAndExpectExit();
}

TEST_F(PluginTest, WritesColouredLinesToATerminal) {
  int master = -1, slave = -1;
  // A pseudo-terminal makes standard error a terminal, which switches the plugin to coloured
  // lines.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master), slave_fd(slave);
  termios mode{};
  ASSERT_EQ(tcgetattr(slave, &mode), 0);
  cfmakeraw(&mode);  // no "\r" added before each newline
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);

  SpawnOptions options;
  options.stderr_fd = slave;
  ASSERT_NO_FATAL_FAILURE(StartConfigured(options));
  // Dropping our copy of the slave leaves only the plugin's, so reads from the master stop once it
  // exits.
  slave_fd = UniqueFd();
  runtime_->Close();
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof(buffer))) > 0) output.append(buffer, n);
  // Everything but the fatal line's date and time is fixed; the plugin
  // started less than a second before each line.
  const std::string info = "\x1b[36mINFO\x1b[0m[0000] ";
  // Each message is padded with spaces to a fixed width before the trailing space; longer messages
  // get no padding.
  const std::string expected =
      info + "Created plugin 10-kuv (nri-oom-plugin, handles CreateContainer) \n" +
      info + "Using connection \"3\" from environment...     \n" +
      info + "Registering plugin 10-kuv...                 \n" +
      info + "Configuring plugin 10-kuv for runtime test-runtime/1.0... \n" +
      info + "Started plugin 10-kuv...                     \n" +
      info + "ttrpc server closed 10-kuv : ttrpc: server closed \n";
  ASSERT_GE(output.size(), expected.size());
  EXPECT_EQ(output.substr(0, expected.size()), expected);
  // The fatal line goes through `StableLines` because its date and time vary.
  EXPECT_EQ(StableLines(output.substr(expected.size())),
            LineList{"FATAL run: ttrpc: server closed"});
}

// The default socket path is only ever dialled inside a private mount
// namespace, where a fresh /var/run hides any real runtime's socket.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips where `unshare -m` cannot run, such as without the privilege to create mount
    // namespaces.
    if (system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
    // A directory per process, so concurrent test runs do not share sockets.
    directory_ = std::filesystem::temp_directory_path() /
                 ("nri-dial-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Starts the plugin with `directory_` seen as /var/run/nri.
  std::unique_ptr<PluginProcess> Spawn(bool close_stderr = false) {
    SpawnOptions options;
    options.path = PluginBinary();
    // No inherited socket and no `NRI_PLUGIN_SOCKET`, so the plugin has to dial the default path.
    options.pass_socket = false;
    options.close_stderr = close_stderr;
    options.environment = {{"NRI_PLUGIN_SOCKET", std::nullopt}};
    // Inside a new mount namespace, a tmpfs is mounted over /var/run and `directory_` is bound at
    // /var/run/nri. `sh -c` gets the binary as `$0` and the directory as `$1`, and `exec "$0"`
    // passes the binary's path as the first argument, which is why the lines show
    // `nri-oom-plugin`.
    options.wrapper = {"unshare", "-m", "sh", "-c",
                       "mount -t tmpfs none /var/run && mkdir /var/run/nri && mount --bind \"$1\" "
                       "/var/run/nri && exec \"$0\"",
                       PluginBinary(), directory_.string()};
    options.arguments = {};
    options.no_arguments = true;
    auto plugin = PluginProcess::Spawn(options);
    EXPECT_TRUE(plugin.ok());
    // A failed spawn has already been recorded by the `EXPECT`; callers `ASSERT` on the null
    // pointer.
    return plugin.ok() ? std::move(plugin.value()) : nullptr;
  }

  // The runtime's socket, listening where the plugin dials.
  UniqueFd Listen() {
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (directory_ / "nri.sock").string();
    // Copying at most `sizeof - 1` bytes into the zeroed address always leaves a terminating zero.
    EXPECT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), 1) != 0) {
      ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
      return UniqueFd();
    }
    return listener;
  }

  // The plugin's connection, or an invalid descriptor when it has not come
  // in time, say because the plugin failed before dialling.
  static UniqueFd Accept(const UniqueFd& listener) {
    pollfd ready{.fd = listener.get(), .events = POLLIN, .revents = 0};
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExitTimeout);
    // Polling with `kExitTimeout` keeps the test from blocking in `accept` forever when the plugin
    // never dials.
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return UniqueFd();
    return UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  std::filesystem::path directory_;
};

TEST_F(DialTest, EndsAtOnceWhenNoRuntimeListens) {
  auto plugin = Spawn();
  ASSERT_TRUE(plugin);
  std::optional<int> status = plugin->Wait(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  // With no listener there is no `"Using connection"` line: the dial fails with ENOENT right after
  // the created line.
  EXPECT_EQ(StableLines(plugin->Stderr()),
            (LineList{"level=info msg=\"Created plugin 10-kuv (nri-oom-plugin, handles "
                    "CreateContainer)\"",
                    "FATAL run: failed to connect to NRI service: dial unix "
                    "/var/run/nri/nri.sock: connect: no such file or directory"}));
}

TEST_F(DialTest, RegistersWithTheRuntimeListeningThere) {
  const UniqueFd listener = Listen();
  ASSERT_TRUE(listener.valid());
  auto plugin = Spawn();
  ASSERT_TRUE(plugin);
  UniqueFd connection = Accept(listener);
  ASSERT_TRUE(connection.valid()) << plugin->Stderr();
  RecordingLogger log;
  auto runtime = std::make_unique<TestRuntime>(std::move(connection), Registration::kAccept, log);
  auto registered = runtime->WaitRegistered(kExitTimeout);
  ASSERT_TRUE(registered.ok()) << plugin->Stderr();
  EXPECT_EQ(registered->plugin_name(), "kuv");
  // Dropping the runtime closes the connection, and the plugin ends with status 1.
  runtime.reset();
  std::optional<int> status = plugin->Wait(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
}

// With standard error closed at start, the dialled socket would be given
// descriptor 2 and receive the plugin's lines: the runtime must read frames
// only, and the lines are lost.
TEST_F(DialTest, KeepsItsLinesOutOfTheSocketWhenStandardErrorIsClosed) {
  const UniqueFd listener = Listen();
  ASSERT_TRUE(listener.valid());
  auto plugin = Spawn(/*close_stderr=*/true);
  ASSERT_TRUE(plugin);
  UniqueFd connection = Accept(listener);
  ASSERT_TRUE(connection.valid());
  // The raw descriptor is kept for `shutdown`, since `connection` is moved into `RawPeer`.
  const int fd = connection.get();
  RawPeer runtime(std::move(connection));

  // The first bytes are the header of the registration's frame; a log line
  // would give an id made of text and a length in the hundreds of millions.
  std::string header(mux::kFrameHeaderSize, '\0');
  ASSERT_TRUE(runtime.ReadInto(header).ok());
  const mux::FrameHeader frame = mux::DecodeFrameHeader(header.data());
  // A header built from log text would give neither this connection id nor a length within these
  // bounds.
  ASSERT_EQ(frame.conn_id, mux::kRuntimeServiceConn) << ::testing::PrintToString(header);
  ASSERT_GE(frame.length, ttrpc::kMessageHeaderSize);
  ASSERT_LE(frame.length, 4096u);
  std::string payload(frame.length, '\0');
  ASSERT_TRUE(runtime.ReadInto(payload).ok());
  const ttrpc::MessageHeader message = ttrpc::DecodeMessageHeader(payload.data());
  EXPECT_EQ(message.type, ttrpc::kTypeRequest);
  // Stream 1 shows that the registration is the first request on the connection.
  EXPECT_EQ(message.stream_id, 1u);
  ::ttrpc::Request request;
  ASSERT_TRUE(request.ParseFromString(payload.substr(ttrpc::kMessageHeaderSize)));
  EXPECT_EQ(request.service(), stub::kRuntimeService);
  EXPECT_EQ(request.method(), "RegisterPlugin");
  api::RegisterPluginRequest registration;
  ASSERT_TRUE(registration.ParseFromString(request.payload()));
  EXPECT_EQ(registration.plugin_name(), "kuv");
  EXPECT_EQ(registration.plugin_idx(), "10");

  // Our end of the input makes the registration fail; the fatal line that
  // follows must not reach the socket either.
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  std::string more(1, '\0');
  const Status rest = runtime.ReadInto(more);
  // Reading one more byte must meet end of input, so the fatal line never reached the socket.
  EXPECT_EQ(rest.code(), StatusCode::kEndOfInput) << rest.message() << " " << more;
  std::optional<int> status = plugin->Wait(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
}

}  // namespace
}  // namespace nri::testing
