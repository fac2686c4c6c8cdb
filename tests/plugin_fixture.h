// Runs the plugin binary against the test runtime and reads what it wrote.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tools/plugin_process.h"
#include "tools/recording_logger.h"
#include "tools/test_runtime.h"

namespace nri::testing {

inline constexpr std::chrono::seconds kExitTimeout(20);

// The encoded CreateContainerResponse that raises oom_score_adj to 0.
inline constexpr std::string_view kRaisedToZero("\x0a\x04\x32\x02\x22\x00", 6);

// The plugin's standard error with the parts that vary removed: each
// levelled entry without its time field, and the fatal line with "FATAL "
// in place of its date and time.
std::vector<std::string> StableLines(const std::string& text);

class PluginTest : public ::testing::Test {
 protected:
  // Starts the plugin with `environment` changes and a runtime that answers
  // registration as `registration` says, and waits for the registration.
  void Start(SpawnOptions options = {}, Registration registration = Registration::kAccept);
  // Start() followed by a Configure call, so the plugin has started.
  void StartConfigured(SpawnOptions options = {});

  // Cuts the connection and expects the plugin to end with status 1.
  void CloseAndExpectExit();
  // Waits for the plugin to end and gives its wait status.
  int WaitForExit();

  std::vector<std::string> Lines() const { return StableLines(plugin_->Stderr()); }
  // Lines() once they are `expected`, or as they are after kExitTimeout:
  // the plugin's standard error reaches us through a pipe, a little later
  // than its replies through the socket.
  std::vector<std::string> LinesOnce(const std::vector<std::string>& expected) const;

  // One request that a burst sends, and the reply it must get.
  struct Exchange {
    std::string request;  // an encoded CreateContainerRequest
    std::string reply;    // the encoded CreateContainerResponse
  };
  // Sends `calls` CreateContainer calls through the runtime with at most
  // `in_flight` waiting at a time, call k carrying exchanges[k % size], and
  // waits for every reply; gives how many failed or differed.
  long CreateContainerBurst(const std::vector<Exchange>& exchanges, long calls, long in_flight);

  // A second descriptor for the runtime's end of the socket, to write what
  // no well-behaved runtime would; shutting the runtime down ends it too.
  UniqueFd raw_socket_;
  RecordingLogger runtime_log_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<TestRuntime> runtime_;
  api::RegisterPluginRequest registered_;
};

// Stable lines, as StableLines gives them.
using LineList = std::vector<std::string>;

LineList Concat(LineList lines, const LineList& more);

// What a default run writes before its end, in order.
LineList StartLines(const std::string& identity);

}  // namespace nri::testing
