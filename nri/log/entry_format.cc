/*
 * Formats one log entry in one of two ways: a key=value text line with the local time in RFC 3339
 * form, or a coloured terminal line with the elapsed seconds and a padded message. Both write the
 * fields in key order.
 */
#include "nri/log/entry_format.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "nri/log/local_time.h"
#include "nri/log/quote.h"
#include "nri/log/utf8.h"

namespace nri::log {
namespace {

// Terminals show the message in a column of this many characters at least,
// so that the fields of consecutive lines tend to line up.
constexpr size_t kTerminalMessageWidth = 44;

// This escape sequence resets the terminal colour after each coloured part.
constexpr std::string_view kReset = "\x1b[0m";

std::vector<const Field*> SortedByKey(std::span<const Field> fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& field : fields) sorted.push_back(&field);
  // The sort is stable, so fields with equal keys keep the order the caller gave.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

}  // namespace

std::string TextEntry(std::time_t time, Level level, std::string_view message,
                      std::span<const Field> fields) {
  std::string line = "time=" + FieldValue(Rfc3339LocalTime(time));
  // Any level other than kInfo is written as error.
  line += level == Level::kInfo ? " level=info" : " level=error";
  if (!message.empty()) line += " msg=" + FieldValue(message);
  for (const Field* field : SortedByKey(fields)) {
    line += ' ';
    line += field->key;
    line += '=';
    line += FieldValue(field->value);
  }
  line += '\n';
  return line;
}

std::string TerminalEntry(int64_t seconds, Level level, std::string_view message,
                          std::span<const Field> fields) {
  const std::string_view colour = level == Level::kInfo ? "\x1b[36m" : "\x1b[31m";
  std::string line(colour);
  line += level == Level::kInfo ? "INFO" : "ERRO";
  line += kReset;
  char elapsed[32];
  // The seconds are padded to four digits; for example, 7 gives "[0007] ".
  const int length =
      std::snprintf(elapsed, sizeof elapsed, "[%04lld] ", static_cast<long long>(seconds));
  line.append(elapsed, static_cast<size_t>(length));
  // Only one trailing newline is dropped, so the entry stays on one line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += message;
  const size_t characters = CountCharacters(message);
  // Padding uses the count from CountCharacters; for example, a count of 40 gets 4 spaces, and 44
  // or more gets none, before the one space that follows.
  if (characters < kTerminalMessageWidth) line.append(kTerminalMessageWidth - characters, ' ');
  line += ' ';
  for (const Field* field : SortedByKey(fields)) {
    line += ' ';
    line += colour;
    line += field->key;
    line += kReset;
    line += '=';
    line += FieldValue(field->value);
  }
  line += '\n';
  return line;
}

}  // namespace nri::log
