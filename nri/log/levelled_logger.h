// The Logger that writes entries to a descriptor, in the key=value form or,
// on a terminal, in the coloured form (see entry_format.h).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "nri/log/logger.h"

namespace nri::log {

// The clock readings that entries show; tests put fixed ones in.
struct Clocks {
  std::function<std::chrono::system_clock::time_point()> wall;       // the time= field
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // terminal seconds
};

Clocks SystemClocks();

// Shows every entry (its threshold is info, and there is nothing below).
// Thread-safe: each entry goes out whole, in one write where the descriptor
// allows, and never interleaved with another entry of this logger.
class LevelledLogger final : public Logger {
 public:
  // `fd` must stay open while the logger is used and is not closed by it.
  // The terminal form counts whole seconds from `start` on clocks.monotonic.
  LevelledLogger(int fd, std::chrono::steady_clock::time_point start,
                 Clocks clocks = SystemClocks());

  // Whether `fd` is a terminal is decided at the first call, once: entries
  // keep their form for the life of the logger. A failed write is lost, as
  // a logger has nowhere to report it; a broken pipe ends the process by
  // SIGPIPE (see WriteEntry).
  void Log(Level level, std::string_view message, std::span<const Field> fields) override;

 private:
  const int fd_;
  const std::chrono::steady_clock::time_point start_;
  const Clocks clocks_;
  std::once_flag terminal_decided_;
  bool terminal_ = false;  // written once under terminal_decided_
  // Held across the write: the kernel keeps only writes of up to PIPE_BUF
  // bytes whole on a pipe, and a short write's rest must follow directly.
  std::mutex write_mutex_;
};

// The process's LevelledLogger on descriptor 2, counting its terminal seconds
// from process start. Valid for the whole life of the process, exit included.
Logger& StandardErrorLogger();

}  // namespace nri::log
