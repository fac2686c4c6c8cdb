// The plugin under resource limits, end to end through the built binary:
// it runs in a small address space, and what it cannot have (memory, a
// thread) ends its run with a fatal line and status 1, never an abort.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/plugin_fixture.h"

namespace nri::testing {
namespace {

constexpr rlim_t kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Sanitizers reserve terabytes of address space and start threads of their
// own: these limits are for the plain build.
#define SKIP_WHEN_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "limits apply to the plain build"

// A Synchronize of `containers` containers, each with a little of what a
// real one carries.
std::string LargeSynchronize(int containers) {
  api::SynchronizeRequest request;
  for (int i = 0; i < containers; ++i) {
    api::Container* container = request.add_containers();
    container->set_id("container-" + std::to_string(i));
    container->set_pod_sandbox_id("pod-" + std::to_string(i / 4));
    container->add_env("PATH=/usr/local/bin:/usr/bin:/bin");
    container->mutable_linux()->mutable_oom_score_adj()->set_value(i % 1000 - 500);
  }
  return request.SerializeAsString();
}

// A CreateContainer of about 4 MiB made of two million empty mounts: small
// on the wire, and far larger once decoded.
std::string ManyEmptyMounts() {
  api::CreateContainerRequest request = ContainerRequest(-1);
  for (int i = 0; i < 2'000'000; ++i) request.mutable_container()->add_mounts();
  return request.SerializeAsString();
}

// The ways a run may end under a limit: any fatal line, after any of the
// lines that come before one.
void ExpectEndedWithAFatalLine(const LineList& lines, int status, const std::string& what) {
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << what << ": wait status " << status;
  ASSERT_FALSE(lines.empty()) << what;
  EXPECT_EQ(lines.back().rfind("FATAL ", 0), 0u) << what << ": " << lines.back();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("UNEXPECTED ", 0), std::string::npos) << what << ": " << line;
  }
}

TEST_F(PluginTest, ServesABurstInThirtyTwoMiBOfAddressSpace) {
  SKIP_WHEN_SANITIZED();
  SpawnOptions options;
  options.limits = {{RLIMIT_AS, 32 * kMiB}};
  ASSERT_NO_FATAL_FAILURE(StartConfigured(options));
  auto synchronized = runtime_->Call("Synchronize", LargeSynchronize(20000));
  ASSERT_TRUE(synchronized.ok()) << synchronized.status().message();
  EXPECT_EQ(CreateContainerBurst(
                {{RealisticContainerRequest(-5).SerializeAsString(), std::string(kRaisedToZero)}},
                5000, 1000),
            0);
  CloseAndExpectExit();
  EXPECT_EQ(Lines().back(), "FATAL run: ttrpc: server closed");
}

TEST_F(PluginTest, EndsWithAFatalLineWhenARequestDecodesToMoreThanItMayHave) {
  SKIP_WHEN_SANITIZED();
  SpawnOptions options;
  options.limits = {{RLIMIT_AS, 32 * kMiB}};
  ASSERT_NO_FATAL_FAILURE(StartConfigured(options));
  (void)runtime_->Call("CreateContainer", ManyEmptyMounts());
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_EQ(Lines().back(), "FATAL run: out of memory");
}

TEST(PluginLimitsTest, EndsWithAFatalLineWhereverItsAddressSpaceRunsOut) {
  SKIP_WHEN_SANITIZED();
  // From too little to start its threads to enough for all but the
  // largest request.
  for (rlim_t limit : {3 * kMiB, 3 * kMiB + kMiB / 2, 4 * kMiB, 6 * kMiB, 8 * kMiB, 16 * kMiB}) {
    const std::string what = std::to_string(limit / 1024) + " KiB";
    SpawnOptions options;
    options.path = PluginBinary();
    options.limits = {{RLIMIT_AS, limit}};
    auto plugin = PluginProcess::Spawn(options);
    ASSERT_TRUE(plugin.ok()) << plugin.status().message();
    RecordingLogger log;
    {
      TestRuntime runtime(std::move(plugin.value()->socket()), Registration::kAccept, log);
      if (runtime.WaitRegistered(kExitTimeout).ok() &&
          runtime.Configure("test-runtime", "1.0").ok()) {
        (void)runtime.Call("Synchronize", LargeSynchronize(20000));
        (void)runtime.Call("CreateContainer", ContainerRequest(-1).SerializeAsString());
      }
    }
    const std::optional<int> status = plugin.value()->Wait(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << what << ": the plugin did not end";
    ExpectEndedWithAFatalLine(StableLines(plugin.value()->Stderr()), *status, what);
  }
}

TEST(PluginLimitsTest, EndsWithAFatalLineWhenNoThreadCanBeHad) {
  SKIP_WHEN_SANITIZED();
  // Started by root, the plugin runs as nobody, so it must be where nobody
  // may run it.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("nri-limits-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  std::filesystem::permissions(
      directory, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec);
  const std::filesystem::path binary = directory / "nri-oom-plugin";
  std::filesystem::copy_file(PluginBinary(), binary);

  SpawnOptions options;
  options.path = binary.string();
  options.unprivileged = true;
  options.limits = {{RLIMIT_NPROC, 0}};
  auto plugin = PluginProcess::Spawn(options);
  ASSERT_TRUE(plugin.ok()) << plugin.status().message();
  const std::optional<int> status = plugin.value()->Wait(kExitTimeout);
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(status.has_value()) << "the plugin did not end";
  const LineList lines = StableLines(plugin.value()->Stderr());
  ExpectEndedWithAFatalLine(lines, *status, "no thread");
  EXPECT_EQ(lines, Concat(StartLines("10-kuv"),
                          {"FATAL run: failed to start a thread: resource temporarily "
                           "unavailable"}));
}

}  // namespace
}  // namespace nri::testing
