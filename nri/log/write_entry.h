// Writing a log entry to standard error (or a stand-in descriptor).
#pragma once

#include <span>
#include <string_view>

#include "nri/base/status.h"

namespace nri::log {

// Writes all of `parts`, in order, to `fd`: in one write for up to eight
// parts, unless the descriptor takes less or a signal interrupts it, when
// the rest follows. Allocates nothing. A broken pipe ends the process by
// SIGPIPE, even when SIGPIPE was inherited ignored or blocked: a plugin
// whose log reader has gone should not run on unseen. Other failures give
// "write: <reason>".
Status WriteEntry(int fd, std::span<const std::string_view> parts);
inline Status WriteEntry(int fd, std::string_view entry) {
  const std::string_view parts[] = {entry};
  return WriteEntry(fd, parts);
}

}  // namespace nri::log
