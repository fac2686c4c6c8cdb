// What the fuzz targets share: a socket pair and the check that turns a
// broken invariant into a finding.
#pragma once

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "nri/base/fd.h"

namespace nri::fuzz {

// libFuzzer records an input as a finding when the process aborts.
inline void Check(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

// A connected pair of stream sockets: first for the code under test, second
// for the peer.
inline std::pair<UniqueFd, UniqueFd> SocketPair() {
  int fds[2] = {-1, -1};
  Check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair succeeds");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace nri::fuzz
