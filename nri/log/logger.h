// The levelled logging interface that the platform layer writes through.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace nri::log {

enum class Level { kInfo, kError };

// A further field of an entry; the value is already in text form.
struct Field {
  std::string_view key;
  std::string value;
};

// Where entries go. Implementations must accept calls from any thread.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Log(Level level, std::string_view message,
                   std::span<const Field> fields) = 0;

  void Info(std::string_view message) { Log(Level::kInfo, message, {}); }
  void Error(std::string_view message, std::span<const Field> fields) {
    Log(Level::kError, message, fields);
  }
};

}  // namespace nri::log
