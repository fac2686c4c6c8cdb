#include "nri/log/levelled_logger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "nri/base/fd.h"
#include "nri/log/local_time.h"

namespace nri::log {
namespace {

using std::chrono::milliseconds;

constexpr std::time_t kTime = 1797239301;

class LevelledLoggerTest : public ::testing::Test {
 protected:
  // Wall time fixed at kTime; 5.9 s after the start on the monotonic clock,
  // which a terminal shows as [0005].
  Clocks FixedClocks() const {
    return {[] { return std::chrono::system_clock::from_time_t(kTime) + milliseconds(700); },
            [this] { return start_ + milliseconds(5900); }};
  }

  LevelledLogger MakeLogger(int fd) const { return LevelledLogger(fd, start_, FixedClocks()); }

  static void MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }

  // A pseudo-terminal without output processing, so the bytes read from
  // the master side are exactly those written to the slave.
  static void MakeTerminal(UniqueFd& master, UniqueFd& slave) {
    termios raw{};
    cfmakeraw(&raw);
    int master_fd = -1;
    int slave_fd = -1;
    ASSERT_EQ(openpty(&master_fd, &slave_fd, nullptr, &raw, nullptr), 0);
    master = UniqueFd(master_fd);
    slave = UniqueFd(slave_fd);
  }

  // Reads up to `size` bytes, stopping early at the end of input or after a
  // generous wait for the next chunk.
  static std::string ReadBytes(int fd, size_t size) {
    std::string data;
    char buffer[4096];
    while (data.size() < size) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) break;
      const ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - data.size()));
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST_F(LevelledLoggerTest, PipeGetsTheKeyValueForm) {
  UniqueFd read_end, write_end;
  MakePipe(read_end, write_end);
  LevelledLogger logger = MakeLogger(write_end.get());
  const Field fields[] = {{"stream", "9"}};
  logger.Log(Level::kError, "ttrpc: received message on inactive stream", fields);
  write_end = UniqueFd();  // so that reading past the entry meets the end

  const std::string expected = "time=\"" + Rfc3339LocalTime(kTime) +
                               "\" level=error msg=\"ttrpc: received message on inactive "
                               "stream\" stream=9\n";
  EXPECT_EQ(ReadBytes(read_end.get(), expected.size() + 1), expected);
}

TEST_F(LevelledLoggerTest, TerminalGetsTheColouredForm) {
  UniqueFd master, slave;
  MakeTerminal(master, slave);
  LevelledLogger logger = MakeLogger(slave.get());
  logger.Info("Started plugin 10-kuv...");
  const Field fields[] = {{"stream", "4"}, {"error", "ttrpc: closed"}};
  logger.Error("ttrpc: failed to handle message", fields);

  const std::string expected =
      "\x1b[36mINFO\x1b[0m[0005] Started plugin 10-kuv..." + std::string(20, ' ') + " \n" +
      "\x1b[31mERRO\x1b[0m[0005] ttrpc: failed to handle message" + std::string(13, ' ') +
      "  \x1b[31merror\x1b[0m=\"ttrpc: closed\" \x1b[31mstream\x1b[0m=4\n";
  EXPECT_EQ(ReadBytes(master.get(), expected.size()), expected);
}

TEST_F(LevelledLoggerTest, FormIsChosenAtTheFirstEntryOnly) {
  UniqueFd master, slave;
  MakeTerminal(master, slave);
  UniqueFd read_end, write_end;
  MakePipe(read_end, write_end);
  LevelledLogger logger = MakeLogger(slave.get());
  logger.Info("first");
  // The same descriptor number now names a pipe; the logger keeps the
  // terminal form that it chose.
  ASSERT_EQ(dup2(write_end.get(), slave.get()), slave.get());
  logger.Info("second");

  const std::string expected = "\x1b[36mINFO\x1b[0m[0005] second" + std::string(38, ' ') + " \n";
  EXPECT_EQ(ReadBytes(read_end.get(), expected.size()), expected);
}

TEST_F(LevelledLoggerTest, EntriesFromManyThreadsDoNotInterleave) {
  UniqueFd read_end, write_end;
  MakePipe(read_end, write_end);
  LevelledLogger logger = MakeLogger(write_end.get());
  // Entries well above PIPE_BUF, which the kernel alone would not keep whole.
  constexpr size_t kThreads = 8;
  constexpr size_t kEntriesEach = 20;
  constexpr size_t kMessageSize = 20000;
  const std::string prefix = "time=\"" + Rfc3339LocalTime(kTime) + "\" level=info msg=";

  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(read_end.get(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (size_t i = 0; i < kThreads; ++i) {
    writers.emplace_back([&logger, i] {
      const std::string message(kMessageSize, static_cast<char>('a' + i));
      for (size_t j = 0; j < kEntriesEach; ++j) logger.Info(message);
    });
  }
  for (std::thread& writer : writers) writer.join();
  write_end = UniqueFd();
  reader.join();

  size_t lines = 0;
  for (size_t begin = 0; begin < received.size(); ++lines) {
    const size_t end = received.find('\n', begin);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(received.data() + begin, end - begin);
    ASSERT_EQ(line.size(), prefix.size() + kMessageSize);
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.find_first_not_of(line.back(), prefix.size()), std::string_view::npos);
    begin = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kEntriesEach);
}

TEST(StandardErrorLoggerTest, WritesToStandardError) {
  // The death test's child has standard error redirected to a file, so the
  // entry takes the key=value form.
  EXPECT_EXIT(
      {
        StandardErrorLogger().Info("hello");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^time=\"[-0-9T:+Z]+\" level=info msg=hello\n$");
}

}  // namespace
}  // namespace nri::log
