// The two forms of a levelled logger's entry: key=value pairs for a file or
// pipe, and a coloured line for a terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "nri/log/logger.h"

namespace nri::log {

// time="<RFC 3339 local time>" level=<info|error> msg=<message> <key>=<value>...
// and a newline; msg is left out when empty, the fields follow in ascending
// byte order of their keys, and values are bare or quoted (FieldValue).
std::string TextEntry(std::time_t time, Level level, std::string_view message,
                      std::span<const Field> fields);

// "\x1b[36mINFO\x1b[0m" (red "\x1b[31mERRO\x1b[0m" for errors), "[0005] " with
// `seconds` since the logger's start in at least four digits, the message less
// one trailing newline and padded with blanks to 44 characters (not bytes), a
// blank, then " \x1b[..m<key>\x1b[0m=<value>" per field in key order, and a
// newline.
std::string TerminalEntry(int64_t seconds, Level level, std::string_view message,
                          std::span<const Field> fields);

}  // namespace nri::log
