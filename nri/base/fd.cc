#include "nri/base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace nri {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> AboveStandardDescriptors(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Status::FromErrno("fcntl", errno);
  return UniqueFd(moved);
}

Status ReadFull(int fd, std::span<char> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      // A peer that stops between units is done; one that stops inside a
      // unit has cut it short.
      if (done == 0) return Status(StatusCode::kEndOfInput, "EOF");
      return Status::Failed("unexpected EOF");
    } else if (errno != EINTR) {
      return Status::FromErrno("read", errno);
    }
  }
  return Status::Ok();
}

Status SendAll(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> pending;
  pending.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) pending.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t first = 0;  // the first entry of `pending` not yet fully sent
  while (first < pending.size()) {
    msghdr message{};
    message.msg_iov = &pending[first];
    message.msg_iovlen = std::min<size_t>(pending.size() - first, IOV_MAX);
    // MSG_NOSIGNAL: a peer that has gone must give an error, not end the
    // process by SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write", errno);
    }
    auto sent = static_cast<size_t>(n);
    while (first < pending.size() && sent >= pending[first].iov_len) {
      sent -= pending[first].iov_len;
      ++first;
    }
    if (first < pending.size()) {
      pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + sent;
      pending[first].iov_len -= sent;
    }
  }
  return Status::Ok();
}

}  // namespace nri
