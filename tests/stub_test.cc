// Creation of the stub: where the name and index come from, which options
// clash with them, and the subscription that the plugin object's handlers
// decide.
#include "nri/stub/stub.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "nri/stub/base_name.h"
#include "tools/recording_logger.h"

namespace nri::stub {
namespace {

// Implements one handler, so the test expects the stub's events mask to be exactly 0x8 and the log
// line to list only CreateContainer.
class CreatingPlugin : public PluginObject, public CreateContainerHandler {
 public:
  CreateContainerResult CreateContainer(const ttrpc::CallContext&, const api::PodSandbox*,
                                        const api::Container*) override {
    // The reply is irrelevant here; only whether the handler is present affects creation.
    return {};
  }
};

// Implements no handler interface, so Stub::New has no events to subscribe to and must refuse it.
class HandlerlessPlugin : public PluginObject {};

// Sets or unsets the two variables for the length of a test.
class Environment {
 public:
  // nullopt unsets the variable rather than keeping the inherited value, so each case starts from
  // a fully known environment.
  Environment(std::optional<std::string> name, std::optional<std::string> idx) {
    Set("NRI_PLUGIN_NAME", name);
    Set("NRI_PLUGIN_IDX", idx);
  }
  // Both variables are unset, not restored, so no test leaves either one behind for the next.
  ~Environment() {
    unsetenv("NRI_PLUGIN_NAME");
    unsetenv("NRI_PLUGIN_IDX");
  }

 private:
  static void Set(const char* variable, const std::optional<std::string>& value) {
    if (value) {
      // The overwrite flag 1 replaces a value left by the previous case.
      setenv(variable, value->c_str(), 1);
    } else {
      unsetenv(variable);
    }
  }
};

TEST(StubTest, TakesTheEnvironmentFirstAndTheOptionsAfter) {
  struct Case {
    std::optional<std::string> name, idx;
    bool name_option, idx_option;
    std::string identity;  // or the creation error
  };
  // Identity is index, dash, name. An empty variable counts as unset, so the options' 10 and kuv
  // are used. A variable wins only where its option is absent. Giving both a variable and its
  // option fails creation, and the error shows the variable's value quoted and escaped, with a tab
  // written as \t.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true, "10-kuv"},
      {"", "", true, true, "10-kuv"},
      {"env", std::nullopt, false, true, "10-env"},
      {std::nullopt, "05", true, false, "05-kuv"},
      {"env", "05", false, false, "05-env"},
      {"env", std::nullopt, true, true, "plugin name already set (\"env\")"},
      {std::nullopt, "0\t5", true, true, "plugin ID already set (\"0\\t5\")"},
  };
  for (const Case& c : cases) {
    // Scoped to one iteration, so its destructor clears the variables before the next case sets
    // them.
    Environment environment(c.name, c.idx);
    std::vector<Option> options;
    if (c.name_option) options.push_back(WithPluginName("kuv"));
    if (c.idx_option) options.push_back(WithPluginIdx("10"));
    CreatingPlugin plugin;
    testing::RecordingLogger log;
    auto stub = Stub::New(plugin, std::move(options), log);
    if (!stub.ok()) {
      EXPECT_EQ(stub.status().message(), c.identity);
      // A failed creation must not log the creation line.
      EXPECT_TRUE(log.entries().empty()) << "no creation line for a stub not created";
      continue;
    }
    EXPECT_EQ(stub.value()->identity(), c.identity);
    EXPECT_EQ(stub.value()->events(), 0x8u);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    // The line names the identity, the last path element of the running program's name and the
    // handled events, so it depends on BaseName matching its own test below.
    EXPECT_EQ(entries[0].message, "Created plugin " + c.identity + " (" +
                                      BaseName(program_invocation_name) +
                                      ", handles CreateContainer)");
  }
}

// Valid name and index do not help: with no handler the stub fails, and the error is prefixed with
// the creation context.
TEST(StubTest, RefusesAPluginObjectWithoutHandlers) {
  Environment environment("name", "10");
  HandlerlessPlugin plugin;
  testing::RecordingLogger log;
  auto stub = Stub::New(plugin, {}, log);
  ASSERT_FALSE(stub.ok());
  EXPECT_EQ(stub.status().message(), "failed to create plugin stub: plugin handles no events");
}

// Trailing slashes are dropped before the last element is taken; a path of only slashes gives a
// single slash, and an empty path gives a dot.
TEST(BaseNameTest, TakesTheLastElementOfAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"nri-oom-plugin", "nri-oom-plugin"},
      {"/opt/nri/plugins/10-kuv", "10-kuv"},
      {"/opt/nri/plugins/10-kuv///", "10-kuv"},
      {"./plugin", "plugin"},
      {"/", "/"},
      {"////", "/"},
      {"", "."},
  };
  for (const auto& [path, base] : cases) EXPECT_EQ(BaseName(path), base) << path;
}

}  // namespace
}  // namespace nri::stub
