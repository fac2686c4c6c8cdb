// Writing a log entry to standard error (or a stand-in descriptor).
#pragma once

#include <string_view>

#include "nri/base/status.h"

namespace nri::log {

// Writes all of `entry` to `fd`: in one write(2), unless the descriptor
// takes less or a signal interrupts it, when the rest follows. A broken pipe
// ends the process by SIGPIPE, even when SIGPIPE was inherited ignored or
// blocked: a plugin whose log reader has gone should not run on unseen.
// Other failures give "write: <reason>".
Status WriteEntry(int fd, std::string_view entry);

}  // namespace nri::log
