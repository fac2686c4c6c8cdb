/*
 * Stores each Log call as an owned LoggedEntry behind a mutex; entries() hands back a copy, so
 * tests can read while other threads keep logging.
 */
#include "tools/recording_logger.h"

namespace nri::testing {

void RecordingLogger::Log(log::Level level, std::string_view message,
                          std::span<const log::Field> fields) {
  LoggedEntry entry{level, std::string(message), {}};
  for (const log::Field& field : fields) {
    entry.fields.emplace_back(std::string(field.key), field.value);
  }
  // The entry is built before locking, so only the push is serialized.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<LoggedEntry> RecordingLogger::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace nri::testing
