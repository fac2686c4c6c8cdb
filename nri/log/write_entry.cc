#include "nri/log/write_entry.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace nri::log {
namespace {

// Ends the process by SIGPIPE whatever disposition or mask it inherited.
// The default action is set before the unblocking so that a SIGPIPE left
// pending by the failed write kills as well as the raised one.
void DieOfBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
}

}  // namespace

Status WriteEntry(int fd, std::string_view entry) {
  while (!entry.empty()) {
    const ssize_t written = write(fd, entry.data(), entry.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (error == EPIPE) DieOfBrokenPipe();
      return Status::FromErrno("write", error);
    }
    entry.remove_prefix(static_cast<size_t>(written));
  }
  return Status::Ok();
}

}  // namespace nri::log
