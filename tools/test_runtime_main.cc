// nri-test-runtime: starts the plugin with a connected socket, as a runtime
// would, and drives it through the steps given on the command line.
#include <sys/wait.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "nri/log/levelled_logger.h"
#include "tools/plugin_process.h"
#include "tools/test_runtime.h"

namespace {

using nri::testing::TestRuntime;

// Printed for --help or -h, when no plugin is given, and for an unknown or incomplete step.
constexpr char kUsage[] =
    "usage: nri-test-runtime PLUGIN [STEP...]\n"
    "Starts PLUGIN with NRI_PLUGIN_SOCKET set, waits for it to register, then runs\n"
    "the steps in order (default: configure synchronize create -1 create 5 close):\n"
    "  configure        Configure, as runtime nri-test-runtime/1.0\n"
    "  synchronize      Synchronize with no pods or containers\n"
    "  create N|none    CreateContainer for a container asking for oom_score_adj N, or none\n"
    "  shutdown         Shutdown\n"
    "  close            cut the connection and wait for the plugin to end\n"
    "The plugin's own lines go to standard error; the runtime's to standard output.\n";

// Example: a plugin that calls exit(3) gives "exited with status 3". A status that is neither an
// exit nor a signal gives "ended".
std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("ended by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// Runs one step; false when the plugin's run is over.
bool RunStep(TestRuntime& runtime, nri::testing::PluginProcess& plugin,
             const std::vector<std::string>& steps, size_t& i) {
  // i is taken by reference so that "create" can consume its argument and the caller's loop skips
  // past it.
  const std::string& step = steps[i];
  if (step == "configure") {
    auto reply = runtime.Configure("nri-test-runtime", "1.0");
    if (!reply.ok()) {
      std::cout << "configure: " << reply.status().message() << "\n";
    } else {
      char events[16];
      // The events value is printed in hex; 16 bytes hold "0x" plus the eight digits of a 32-bit
      // unsigned value.
      std::snprintf(events, sizeof(events), "0x%x", static_cast<unsigned>(reply->events()));
      std::cout << "configure: events=" << events << "\n";
    }
  } else if (step == "synchronize") {
    auto reply = runtime.Synchronize(false);
    std::cout << "synchronize: "
              << (reply.ok() ? std::string("more=") + (reply->more() ? "true" : "false")
                             : reply.status().message())
              << "\n";
  } else if (step == "create" && i + 1 < steps.size()) {
    const std::string& value = steps[++i];
    std::optional<int64_t> adj;
    if (value != "none") {
      int64_t parsed = 0;
      // The whole argument must parse: "-1" is accepted, "5x" and "" are rejected. Rejecting it
      // ends the run, yet main still exits 0.
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (error != std::errc() || end != value.data() + value.size()) {
        std::cerr << "create: not a number: " << value << "\n";
        return false;
      }
      adj = parsed;
    }
    // The raw Call is used instead of CreateContainer so the reply's exact bytes can be printed in
    // hex.
    auto reply = runtime.Call("CreateContainer",
                              nri::testing::ContainerRequest(adj).SerializeAsString());
    std::cout << "create oom_score_adj=" << value << ": ";
    if (!reply.ok()) {
      std::cout << reply.status().message() << "\n";
    } else {
      nri::pkg::api::v1alpha1::CreateContainerResponse response;
      (void)response.ParseFromString(reply.value());
      // Checking presence tells an adjustment to 0 apart from no adjustment.
      const bool adjusted = response.adjust().linux().has_oom_score_adj();
      std::cout << (adjusted ? "adjust oom_score_adj=" +
                                   std::to_string(response.adjust().linux().oom_score_adj().value())
                             : std::string("no change"))
                << " [" << nri::testing::Hex(reply.value()) << "]\n";
    }
  } else if (step == "shutdown") {
    nri::Status status = runtime.Shutdown();
    std::cout << "shutdown: " << (status.ok() ? "ok" : status.message()) << "\n";
  } else if (step == "close") {
    runtime.Close();
    // Cutting the connection lets the plugin end; it gets 10 seconds before being reported as
    // still running. Steps after close are never run.
    auto status = plugin.Wait(std::chrono::seconds(10));
    std::cout << "close: plugin " << (status ? DescribeExit(*status) : "still running") << "\n";
    return false;
  } else {
    std::cerr << kUsage;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing plugin exits with 2, while an explicit help request exits with 0.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::cerr << kUsage;
    return argc < 2 ? 2 : 0;
  }
  std::vector<std::string> steps(argv + 2, argv + argc);
  if (steps.empty()) steps = {"configure", "synchronize", "create", "-1", "create", "5", "close"};

  nri::testing::SpawnOptions options;
  options.path = argv[1];
  // The plugin's standard error goes straight to this program's standard error instead of being
  // captured.
  options.stderr_fd = 2;
  auto plugin = nri::testing::PluginProcess::Spawn(options);
  if (!plugin.ok()) {
    std::cerr << "nri-test-runtime: " << plugin.status().message() << "\n";
    return 1;
  }
  // The runtime takes over our end of the socket. It is declared after plugin, so at exit it is
  // destroyed first and closes the connection before the plugin is killed and reaped.
  TestRuntime runtime(std::move(plugin.value()->socket()), nri::testing::Registration::kAccept,
                      nri::log::StandardErrorLogger());
  auto registered = runtime.WaitRegistered(std::chrono::seconds(10));
  if (!registered.ok()) {
    std::cerr << "nri-test-runtime: " << registered.status().message() << "\n";
    return 1;
  }
  std::cout << "registered: plugin_name=" << registered->plugin_name()
            << " plugin_idx=" << registered->plugin_idx() << "\n";
  // Flushing after each line keeps our output in order with the plugin's lines when both streams
  // share a terminal or file.
  std::cout.flush();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!RunStep(runtime, *plugin.value(), steps, i)) break;
    std::cout.flush();
  }
  // Exits 0 however the steps went; failures only show in the printed lines.
  return 0;
}
