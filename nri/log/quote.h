// The double-quoted, backslash-escaped form of a text (the %q form), and the
// choice between bare and quoted values in log entries.
#pragma once

#include <string>
#include <string_view>

namespace nri::log {

// `text` in double quotes: \" and \\ for quote and backslash; \a \b \f \n \r
// \t \v; \xNN for other bytes below 0x20, for 0x7F and for each byte that is
// not part of valid UTF-8; \uNNNN or \UNNNNNNNN for other non-printable
// characters (see IsPrintable); printable characters as they are.
std::string Quote(std::string_view text);

// A log entry's value as it stands after the "=": bare when it is empty or
// made only of ASCII letters, digits and - . _ / @ ^ +, else Quote(value).
std::string FieldValue(std::string_view value);

}  // namespace nri::log
