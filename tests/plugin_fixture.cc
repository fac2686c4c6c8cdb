/*
 * Starts the plugin binary against a test runtime and turns its standard error into lines that
 * compare across runs by dropping timestamps. Start spawns the process, keeps a second descriptor
 * for the socket, hands the socket to the TestRuntime and waits for registration; StartConfigured
 * adds Configure. Every other helper uses plugin_ and runtime_, so Start must come first.
 * CreateContainerBurst pipelines calls with a cap on pending ones, and WaitForExit and
 * CloseAndExpectExit check how the process ended.
 */
#include "tests/plugin_fixture.h"

#include "nri/stub/plugin_service.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace nri::testing {

namespace {

// Whether `text` has the shape of `pattern`, where '9' stands for a digit
// and every other character for itself.
bool HasShape(std::string_view text, std::string_view pattern) {
  // Lengths must match exactly, so a pattern never matches a truncated prefix.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '9' accepts any digit, so "2026" matches "9999", but a literal '9' in the text is not
    // required.
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// time="2026-12-14T10:08:21Z" or with an offset, "+01:00".
size_t TimeFieldLength(std::string_view line) {
  constexpr std::string_view kUtc = "time=\"9999-99-99T99:99:99Z\" ";
  constexpr std::string_view kOffset = "time=\"9999-99-99T99:99:99+99:99\" ";
  if (HasShape(line.substr(0, kUtc.size()), kUtc)) return kUtc.size();
  std::string offset(line.substr(0, kOffset.size()));
  // Index 25 is the offset's sign, after the 6 characters of time=" and 19 of the date and time.
  // Turning '-' into '+' lets one pattern cover both signs. The size check keeps a short line from
  // being indexed past its end.
  if (offset.size() == kOffset.size() && offset[25] == '-') offset[25] = '+';
  if (HasShape(offset, kOffset)) return kOffset.size();
  return 0;
}

}  // namespace

std::vector<std::string> StableLines(const std::string& text) {
  constexpr std::string_view kFatalPrefix = "9999/99/99 99:99:99 ";
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    const std::string_view view = line;
    if (const size_t time = TimeFieldLength(view); time > 0) {
      lines.emplace_back(view.substr(time));
    } else if (HasShape(view.substr(0, kFatalPrefix.size()), kFatalPrefix)) {
      lines.push_back("FATAL " + line.substr(kFatalPrefix.size()));
    } else {
      // Lines of neither shape are kept and marked, so an expected-lines comparison fails on them
      // instead of skipping them.
      lines.push_back("UNEXPECTED " + line);
    }
  }
  return lines;
}

LineList Concat(LineList lines, const LineList& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

LineList StartLines(const std::string& identity) {
  return {
      "level=info msg=\"Created plugin " + identity + " (nri-oom-plugin, handles CreateContainer)\"",
      "level=info msg=\"Using connection \\\"3\\\" from environment...\"",
      "level=info msg=\"Registering plugin " + identity + "...\"",
  };
}

void PluginTest::Start(SpawnOptions options, Registration registration) {
  if (options.path.empty()) options.path = PluginBinary();
  auto plugin = PluginProcess::Spawn(options);
  ASSERT_TRUE(plugin.ok()) << plugin.status().message();
  plugin_ = std::move(plugin.value());
  // The dup must come before the socket is moved into the runtime on the next line, or there would
  // be nothing left to duplicate.
  raw_socket_ = UniqueFd(dup(plugin_->socket().get()));
  runtime_ = std::make_unique<TestRuntime>(std::move(plugin_->socket()), registration,
                                           runtime_log_);
  auto registered = runtime_->WaitRegistered(kExitTimeout);
  ASSERT_TRUE(registered.ok()) << plugin_->Stderr();
  registered_ = registered.value();
}

void PluginTest::StartConfigured(SpawnOptions options) {
  ASSERT_NO_FATAL_FAILURE(Start(std::move(options)));
  auto reply = runtime_->Configure("test-runtime", "1.0");
  ASSERT_TRUE(reply.ok()) << reply.status().message();
}

std::vector<std::string> PluginTest::LinesOnce(const std::vector<std::string>& expected) const {
  const auto deadline = std::chrono::steady_clock::now() + kExitTimeout;
  std::vector<std::string> lines = Lines();
  // Rechecks every 5 ms. At the deadline it returns whatever was last read, so the caller's
  // comparison reports the difference.
  while (lines != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = Lines();
  }
  return lines;
}

long PluginTest::CreateContainerBurst(const std::vector<Exchange>& exchanges, long calls,
                                      long in_flight) {
  // Shared with the callbacks, which may outlive this call when replies
  // never come.
  struct Tally {
    std::mutex mutex;
    std::condition_variable changed;
    long outstanding = 0, answered = 0, wrong = 0;  // guarded by mutex
  };
  // Held by shared_ptr and captured by each callback, so a reply that arrives after an early
  // return still touches live memory.
  const auto tally = std::make_shared<Tally>();
  for (long k = 0; k < calls; ++k) {
    {
      std::unique_lock lock(tally->mutex);
      // Blocks while in_flight calls are pending. A timeout returns calls, counting every call as
      // failed.
      if (!tally->changed.wait_for(lock, kExitTimeout,
                                   [&] { return tally->outstanding < in_flight; })) {
        ADD_FAILURE() << "no reply for " << kExitTimeout.count() << " s";
        return calls;
      }
      ++tally->outstanding;
    }
    // exchanges must be non-empty, because its size is the divisor. With two exchanges, call k=3
    // gets exchanges[1].
    const std::string& expected = exchanges[static_cast<size_t>(k) % exchanges.size()].reply;
    const Status sent = runtime_->plugin_client().CallAsync(
        stub::kPluginService, "CreateContainer",
        exchanges[static_cast<size_t>(k) % exchanges.size()].request,
        [tally, expected](Result<std::string> reply) {
          std::lock_guard lock(tally->mutex);
          // A failed or mismatched reply still counts as answered, so the final wait does not
          // stall on it.
          if (!reply.ok() || reply.value() != expected) ++tally->wrong;
          --tally->outstanding;
          ++tally->answered;
          tally->changed.notify_all();
        });
    if (!sent.ok()) {
      ADD_FAILURE() << sent.message();
      return calls;
    }
  }
  std::unique_lock lock(tally->mutex);
  EXPECT_TRUE(tally->changed.wait_for(lock, std::chrono::minutes(2),
                                      [&] { return tally->answered == calls; }))
      << tally->answered << " of " << calls << " answered";
  // For example, 100 calls with 98 answered, one of them wrong, gives 1 + 2 = 3.
  return tally->wrong + (calls - tally->answered);
}

int PluginTest::WaitForExit() {
  std::optional<int> status = plugin_->Wait(kExitTimeout);
  EXPECT_TRUE(status.has_value()) << "the plugin did not end";
  // A timeout gives -1, which WIFEXITED does not report as an exit, so callers' status checks
  // fail.
  return status.value_or(-1);
}

void PluginTest::CloseAndExpectExit() {
  runtime_->Close();
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
}

}  // namespace nri::testing
