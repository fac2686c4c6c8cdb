/*
 * Builds the messages of failed Status values in the "context: cause" form.
 */
#include "nri/base/status.h"

#include <cctype>
#include <cstring>

namespace nri {

Status Status::FromErrno(std::string_view context, int error_number) {
  // strerrordesc_np gives null for a number it does not know.
  std::string cause = strerrordesc_np(error_number) ? strerrordesc_np(error_number)
                                                    : "unknown error";
  // strerror capitalises; errors in this system read in lower case.
  if (!cause.empty() && std::isupper(static_cast<unsigned char>(cause[0]))) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  std::string message(context);
  message += ": ";
  message += cause;
  return Status(StatusCode::kFailed, std::move(message));
}

Status Status::Wrap(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += message_;
  // The code is kept, so a wrapped kEndOfInput still reads as end of input to callers.
  return Status(code_, std::move(message));
}

}  // namespace nri
