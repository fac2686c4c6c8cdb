/*
 * Wraps the system calls that move bytes through descriptors and turns each errno into a Status.
 * ReadFull is built on ReadSome, which uses WaitUntilReady to wait on a descriptor in non-blocking
 * mode, so callers read either mode the same way. SendNow and SendAll both pass MSG_NOSIGNAL, so a
 * vanished peer gives an error. UniqueFd closes what it holds on reassignment and on destruction.
 */
#include "nri/base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace nri {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Self-assignment is skipped, since closing first would close the very descriptor about to be
  // taken back.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status WaitUntilReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // A timeout of -1 makes poll wait with no limit when there is no deadline.
    int timeout_ms = -1;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return Status(StatusCode::kTimedOut, "deadline passed");
      // Rounding up keeps a fraction of a millisecond from becoming a 0 ms poll that returns at
      // once; for example, 2.3 ms left gives 3.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      // poll takes an int, so very distant deadlines are clamped to INT_MAX.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready > 0) return Status::Ok();
    // A poll that timed out (0) or was interrupted loops back, and the deadline check at the top
    // then gives kTimedOut.
    if (ready < 0 && errno != EINTR) return Status::FromErrno("poll", errno);
  }
}

Result<size_t> ReadSome(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // Not ready on a descriptor in non-blocking mode: wait for it. In
    // blocking mode the same error means that a receive timeout ran out.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {
      if (Status ready = WaitUntilReady(fd, POLLIN, std::nullopt); !ready.ok()) return ready;
      continue;
    }
    return Status::FromErrno("read", errno);
  }
}

Result<UniqueFd> AboveStandardDescriptors(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up, and the low descriptor closes when
  // `fd` goes out of scope.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Status::FromErrno("fcntl", errno);
  return UniqueFd(moved);
}

Status ReadFull(int fd, std::span<char> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const Result<size_t> n = ReadSome(fd, buffer.subspan(done));
    if (!n.ok()) return n.status();
    // A peer that stops between units is done; one that stops inside a
    // unit has cut it short.
    if (n.value() == 0) {
      if (done == 0) return Status(StatusCode::kEndOfInput, "EOF");
      return Status::Failed("unexpected EOF");
    }
    done += n.value();
  }
  return Status::Ok();
}

Result<size_t> SendNow(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    // A full socket is reported as 0 bytes taken, not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno != EINTR) return Status::FromErrno("write", errno);
  }
}

Status SendAll(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> pending;
  pending.reserve(parts.size());
  for (std::string_view part : parts) {
    // Empty parts are dropped, so when every part is empty no system call is made and Ok is
    // returned.
    if (!part.empty()) pending.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t first = 0;  // the first entry of `pending` not yet fully sent
  while (first < pending.size()) {
    msghdr message{};
    message.msg_iov = &pending[first];
    // sendmsg refuses more than IOV_MAX entries, so a longer list goes out over several rounds.
    message.msg_iovlen = std::min<size_t>(pending.size() - first, IOV_MAX);
    // MSG_NOSIGNAL: a peer that has gone must give an error, not end the
    // process by SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write", errno);
    }
    auto sent = static_cast<size_t>(n);
    // Entries fully sent are skipped and the first partial one is advanced; for example, with
    // entries of 10 and 20 bytes and 15 sent, the first is done and the second moves on by 5,
    // leaving 15.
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
