#include "nri/log/write_entry.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

Status WriteEntry(int fd, std::span<const std::string_view> parts) {
  // The parts go in groups of a fixed size, so that nothing here allocates;
  // every entry has fewer.
  constexpr size_t kGroup = 8;
  for (size_t from = 0; from < parts.size(); from += kGroup) {
    iovec pending[kGroup];
    size_t count = 0;
    for (std::string_view part : parts.subspan(from, std::min(kGroup, parts.size() - from))) {
      if (!part.empty()) pending[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    size_t first = 0;  // the first entry of `pending` not yet fully written
    while (first < count) {
      const ssize_t written = writev(fd, pending + first, static_cast<int>(count - first));
      if (written < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        if (error == EPIPE) DieOfBrokenPipe();
        return Status::FromErrno("write", error);
      }
      auto left = static_cast<size_t>(written);
      while (first < count && left >= pending[first].iov_len) left -= pending[first++].iov_len;
      if (first < count) {
        pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + left;
        pending[first].iov_len -= left;
      }
    }
  }
  return Status::Ok();
}

}  // namespace nri::log
