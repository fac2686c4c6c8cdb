/*
 * Maps a gRPC status code number to its name, for error text.
 */
#include "nri/ttrpc/status_code.h"

#include <array>

namespace nri::ttrpc {

std::string CodeName(int32_t code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Negative codes and those past the table fall back to a number, e.g. 17 gives "Code(17)" and -1
  // gives "Code(-1)".
  if (code >= 0 && static_cast<size_t>(code) < kNames.size()) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

}  // namespace nri::ttrpc
