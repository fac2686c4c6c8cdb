// Starts the plugin binary as a runtime would, with a connected socket.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "nri/base/fd.h"
#include "nri/base/status.h"

namespace nri::testing {

struct SpawnOptions {
  std::string path;
  // The argument list; empty gives {path}. Use no_arguments for an empty one.
  std::vector<std::string> arguments;
  bool no_arguments = false;
  // Changes to the inherited environment: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> environment;
  // Hand the plugin one end of a socketpair as descriptor 3 and set
  // NRI_PLUGIN_SOCKET=3 (unless `environment` sets it otherwise).
  bool pass_socket = true;
  // Hand that socket over in non-blocking mode, as some runtimes do.
  bool nonblocking_socket = false;
  // With pass_socket: this descriptor becomes the plugin's descriptor 3 in
  // place of a socketpair end, and socket() stays invalid; -1 for the pair.
  int socket_fd = -1;
  // Where the plugin's standard error goes; -1 captures it for Stderr().
  int stderr_fd = -1;
  // Start the plugin with standard error closed; stderr_fd is then unused.
  bool close_stderr = false;
  // Signals that the plugin starts with ignored.
  std::vector<int> ignored_signals;
  // Signals that the plugin starts with blocked.
  std::vector<int> blocked_signals;
  // Signals sent to the plugin's process just before it starts the plugin;
  // blocked ones are still pending when it starts.
  std::vector<int> raised_signals;
  // Resource limits (RLIMIT_AS, ...) that the plugin starts under.
  std::vector<std::pair<int, rlim_t>> limits;
  // Started by root, start the plugin as the user nobody instead, whom a
  // limit on the number of processes binds.
  bool unprivileged = false;
  // Run the plugin through this command prefix, e.g. {"unshare", "-m", ...}.
  std::vector<std::string> wrapper;
};

class PluginProcess {
 public:
  static Result<std::unique_ptr<PluginProcess>> Spawn(const SpawnOptions& options);
  // Kills the plugin if it still runs, and reaps it.
  ~PluginProcess();

  pid_t pid() const { return pid_; }
  // Our end of the socketpair; invalid when no socket was passed.
  UniqueFd& socket() { return socket_; }

  // The wait status once the plugin has exited within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // What the plugin has written to standard error so far (all of it once it
  // has exited and been waited for).
  std::string Stderr() const;

 private:
  PluginProcess() = default;
  void Capture(UniqueFd pipe);

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd socket_;
  std::thread capture_;
  mutable std::mutex mutex_;
  std::string stderr_;  // guarded by mutex_
};

// The plugin binary under test: $NRI_PLUGIN_BINARY.
std::string PluginBinary();

// A number from /proc/PID/status, such as "VmRSS:" (in KiB) or "Threads:";
// -1 when the process or the key is not there.
long ProcStatusNumber(pid_t pid, std::string_view key);

}  // namespace nri::testing
