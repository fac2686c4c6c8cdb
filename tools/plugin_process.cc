/*
 * Starts a plugin program in a child process for tests and watches it. Spawn builds argv, the
 * environment and the descriptors before fork. The child then sets up standard error, a socket on
 * descriptor 3, signal state, user and resource limits, and calls exec. The parent keeps its end
 * of a socketpair and, when standard error is captured, a thread that reads it into a buffer. Wait
 * polls for the child's exit and joins that thread, and the destructor kills and reaps a child
 * that was never waited for.
 */
#include "tools/plugin_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace nri::testing {
namespace {

// The descriptor the child's socket always lands on, and the number written into
// NRI_PLUGIN_SOCKET.
constexpr int kPluginSocketFd = 3;

// Copies the parent's environment minus every name in changes, then appends each change that has a
// value; a nullopt removes the variable. Example: environ A=1, C=3 with changes {A: none, B: 2}
// gives C=3, B=2. A caller-set NRI_PLUGIN_SOCKET wins over the default.
std::vector<std::string> BuildEnvironment(const SpawnOptions& options) {
  std::map<std::string, std::optional<std::string>> changes = options.environment;
  if (options.pass_socket && !changes.count("NRI_PLUGIN_SOCKET")) {
    changes["NRI_PLUGIN_SOCKET"] = std::to_string(kPluginSocketFd);
  }
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!changes.count(name)) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers point into texts and end with the null that exec needs; they stay valid only while
// texts lives unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Scans whitespace-separated words and reads the number after each word equal to key, so key must
// carry the file's trailing colon. Returns the last match, or -1 if there is none or the file
// cannot be read.
long ProcStatusNumber(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  long value = -1;
  while (status >> word) {
    if (word == key) status >> value;
  }
  return value;
}

std::string PluginBinary() {
  const char* path = std::getenv("NRI_PLUGIN_BINARY");
  return path ? path : "nri-oom-plugin";
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Spawn(const SpawnOptions& options) {
  std::unique_ptr<PluginProcess> process(new PluginProcess());

  UniqueFd pair_end;  // the child's end of the socketpair, closed here after fork
  int child_socket = -1;
  // A caller-given socket is passed as it is; otherwise a new socketpair is made, the parent keeps
  // pair[0] and the child gets pair[1].
  if (options.pass_socket && options.socket_fd >= 0) {
    child_socket = options.socket_fd;
  } else if (options.pass_socket) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return Status::FromErrno("socketpair", errno);
    }
    process->socket_ = UniqueFd(pair[0]);
    pair_end = UniqueFd(pair[1]);
    child_socket = pair_end.get();
  }
  UniqueFd capture_read, capture_write;
  // Standard error is captured through a pipe only when no descriptor is given and it is not to be
  // closed.
  if (options.stderr_fd < 0 && !options.close_stderr) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Status::FromErrno("pipe", errno);
    capture_read = UniqueFd(pipe_fds[0]);
    capture_write = UniqueFd(pipe_fds[1]);
  }
  const int stderr_fd = options.stderr_fd >= 0 ? options.stderr_fd : capture_write.get();

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_texts = options.wrapper;
  if (!options.no_arguments) {
    if (options.arguments.empty()) {
      argv_texts.push_back(options.path);
    } else {
      argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
    }
  }
  std::vector<std::string> env_texts = BuildEnvironment(options);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);
  const std::string program = options.wrapper.empty() ? options.path : options.wrapper[0];
  const bool search_path = !options.wrapper.empty();

  const pid_t pid = fork();
  if (pid < 0) return Status::FromErrno("fork", errno);
  if (pid == 0) {
    // Standard error first: its descriptor may be the socket's slot, 3.
    if (options.close_stderr) {
      close(STDERR_FILENO);
    } else {
      dup2(stderr_fd, STDERR_FILENO);
    }
    if (child_socket >= 0) {
      // dup2 onto the same descriptor would leave its close-on-exec flag set, so the flag is
      // cleared by hand.
      if (child_socket == kPluginSocketFd) {
        fcntl(kPluginSocketFd, F_SETFD, 0);
      } else {
        dup2(child_socket, kPluginSocketFd);
      }
      if (options.nonblocking_socket) {
        fcntl(kPluginSocketFd, F_SETFL, fcntl(kPluginSocketFd, F_GETFL) | O_NONBLOCK);
      }
    }
    // Dispositions set to ignored, the signal mask and pending signals all survive exec. Raising a
    // signal that is blocked here therefore leaves it pending in the plugin.
    for (int signal_number : options.ignored_signals) {
      struct sigaction action {};
      action.sa_handler = SIG_IGN;
      sigaction(signal_number, &action, nullptr);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : options.blocked_signals) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    for (int signal_number : options.raised_signals) raise(signal_number);
    // Drops to kNobody only when running as root. Groups and gid go first, because after setuid
    // the process no longer has the privilege to change them.
    if (options.unprivileged && geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    }
    for (const auto& [resource, value] : options.limits) {
      // Sets the soft and hard limits to the same value.
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    // A wrapper is looked up on PATH; path alone is executed as given.
    if (search_path) {
      execvpe(program.c_str(), argv.data(), envp.data());
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    // Reached only when exec failed.
    _exit(127);
  }
  process->pid_ = pid;
  if (capture_read.valid()) {
    // Closing the parent's copy lets the reader see EOF once the child's copies are closed.
    capture_write = UniqueFd();  // the child holds the only write end now
    process->capture_ = std::thread(&PluginProcess::Capture, process.get(), std::move(capture_read));
  }
  return process;
}

// Appends everything read until EOF or a read error, retrying reads that a signal interrupts.
void PluginProcess::Capture(UniqueFd pipe) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    stderr_.append(buffer, static_cast<size_t>(n));
  }
}

// Returns the cached status once reaped; otherwise polls every 2 ms until the deadline. After
// reaping it joins the capture thread so Stderr holds all output. A zero timeout checks once.
std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      // The plugin's standard error ends with it; collect the rest.
      if (capture_.joinable()) capture_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string PluginProcess::Stderr() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

PluginProcess::~PluginProcess() {
  // Kills and reaps only a child that Wait has not already reaped; joining afterwards ends once
  // the child's end of the pipe is closed.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (capture_.joinable()) capture_.join();
}

}  // namespace nri::testing
