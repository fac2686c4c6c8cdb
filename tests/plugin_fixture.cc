#include "tests/plugin_fixture.h"

#include <regex>
#include <sstream>

namespace nri::testing {

std::vector<std::string> StableLines(const std::string& text) {
  static const std::regex kLevelled(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" (.*)$)re");
  static const std::regex kFatal(R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)re");
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  std::smatch match;
  while (std::getline(stream, line)) {
    if (std::regex_match(line, match, kLevelled)) {
      lines.push_back(match[2]);
    } else if (std::regex_match(line, match, kFatal)) {
      lines.push_back("FATAL " + match[1].str());
    } else {
      lines.push_back("UNEXPECTED " + line);
    }
  }
  return lines;
}

std::vector<std::string> StartLines(const std::string& identity) {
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

int PluginTest::WaitForExit() {
  std::optional<int> status = plugin_->Wait(kExitTimeout);
  EXPECT_TRUE(status.has_value()) << "the plugin did not end";
  return status.value_or(-1);
}

void PluginTest::CloseAndExpectExit() {
  runtime_->Close();
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
}

}  // namespace nri::testing
