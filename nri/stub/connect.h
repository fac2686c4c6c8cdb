// How the stub gets its connection to the runtime.
#pragma once

#include <string_view>

#include "nri/base/fd.h"
#include "nri/base/status.h"

namespace nri::stub {

// Takes the descriptor whose number `value` gives (NRI_PLUGIN_SOCKET) as the
// connection. Fails with "invalid socket in environment (...)" when `value`
// is not a signed 64-bit decimal number, and "invalid socket (N) in
// environment: ..." when N names no connected stream socket.
Result<UniqueFd> InheritedSocket(std::string_view value);

// One connect() to the Unix-domain stream socket at `path`; no retry.
// Fails with "failed to connect to NRI service: ...".
Result<UniqueFd> DialSocket(const char* path);

}  // namespace nri::stub
