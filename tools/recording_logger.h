// A logger that keeps its entries, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "nri/log/logger.h"

namespace nri::testing {

struct LoggedEntry {
  log::Level level;
  std::string message;
  // key=value in the order given
  std::vector<std::pair<std::string, std::string>> fields;
};

class RecordingLogger : public log::Logger {
 public:
  void Log(log::Level level, std::string_view message,
           std::span<const log::Field> fields) override;

  std::vector<LoggedEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEntry> entries_;  // guarded by mutex_
};

}  // namespace nri::testing
