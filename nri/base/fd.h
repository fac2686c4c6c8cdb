// File descriptors and the system calls that move bytes through them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "nri/base/status.h"

namespace nri {

// Owns a descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Gives `fd` itself when it is above 2, else a close-on-exec copy above 2,
// closing `fd`. A process started with standard input, output or error
// closed gets those numbers for what it opens next, and a socket there would
// receive whatever is written to standard error.
Result<UniqueFd> AboveStandardDescriptors(UniqueFd fd);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), or has hung up
// or failed, so that the next read or write does not find it not ready.
// Gives kTimedOut once `deadline`, if any, has passed first.
Status WaitUntilReady(int fd, short events, Deadline deadline);

// One read(2) of at most `buffer.size()` bytes, retrying on EINTR. On a
// descriptor in non-blocking mode it first waits for input, so that a
// descriptor in either mode can be read the same way; a timeout that the
// descriptor itself sets still fails the read. Gives the bytes read, 0 at
// the end of input, or "read: <reason>".
Result<size_t> ReadSome(int fd, std::span<char> buffer);

// Reads exactly `buffer.size()` bytes with ReadSome. End of input before
// the first byte gives kEndOfInput; end of input later gives kFailed
// "unexpected EOF"; other failures "read: <reason>".
Status ReadFull(int fd, std::span<char> buffer);

// One send of as much of `bytes` as the socket takes without waiting,
// whatever mode the descriptor is in; 0 when it takes nothing now. Never
// raises SIGPIPE: a closed peer gives "write: broken pipe". Only for sockets.
Result<size_t> SendNow(int fd, std::string_view bytes);

// Sends all parts, in order, as one stream of bytes, retrying on EINTR and
// short writes. Never raises SIGPIPE: a closed peer gives "write: broken
// pipe". Only for sockets.
Status SendAll(int fd, std::span<const std::string_view> parts);

}  // namespace nri
