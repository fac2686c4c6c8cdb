#include "nri/stub/connect.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "nri/log/quote.h"

namespace nri::stub {
namespace {

constexpr char kSocketVariable[] = "NRI_PLUGIN_SOCKET";

// An optional sign, then decimal digits, within the signed 64-bit range.
Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::string quoted = log::Quote(text);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Status::Failed("parsing " + quoted + ": invalid syntax");
  }
  // Accumulate towards the negative side, which holds one more value.
  int64_t value = 0;
  for (char digit : digits) {
    const int64_t d = digit - '0';
    if (value < (INT64_MIN + d) / 10) {
      return Status::Failed("parsing " + quoted + ": value out of range");
    }
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == INT64_MIN) return Status::Failed("parsing " + quoted + ": value out of range");
    value = -value;
  }
  return value;
}

Status SocketError(int64_t number, int error_number) {
  return Status::FromErrno("fd " + std::to_string(number), error_number)
      .Wrap("invalid socket (" + std::to_string(number) + ") in environment");
}

}  // namespace

Result<UniqueFd> InheritedSocket(std::string_view value) {
  Result<int64_t> number = ParseDecimal(value);
  if (!number.ok()) {
    return number.status().Wrap(std::string("invalid socket in environment (") +
                                kSocketVariable + "=" + log::Quote(value) + ")");
  }
  const int64_t n = number.value();
  if (n < 0 || n > INT_MAX) return SocketError(n, EBADF);
  const int fd = static_cast<int>(n);
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return SocketError(n, errno);
  if (type != SOCK_STREAM) return SocketError(n, EPROTOTYPE);
  // A listening socket, or one never connected, would only fail at the
  // registration's first write; refuse it here with the others.
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return SocketError(n, errno);
  }
  return UniqueFd(fd);
}

Result<UniqueFd> DialSocket(const char* path) {
  const std::string context = std::string("failed to connect to NRI service: dial unix ") + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(address.sun_path)) {
    return Status::FromErrno(context, ENAMETOOLONG);
  }
  std::strcpy(address.sun_path, path);
  UniqueFd created(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!created.valid()) return Status::FromErrno(context + ": socket", errno);
  // Standard error may have been closed at start: keep the runtime's
  // socket off descriptor 2, where the plugin's lines go.
  Result<UniqueFd> fd = AboveStandardDescriptors(std::move(created));
  if (!fd.ok()) return fd.status().Wrap(context + ": socket");
  int rc;
  do {
    rc = connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Status::FromErrno(context + ": connect", errno);
  return fd;
}

}  // namespace nri::stub
