/*
 * Checks WriteEntry, which writes a log entry to a descriptor. A failed write comes back as a
 * Status with the errno text, and a write cut short by a signal is carried on to the end. Every
 * way of writing to standard error must end the process by SIGPIPE when the pipe has no reader,
 * even if SIGPIPE was ignored or blocked on entry.
 */
#include "nri/log/write_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "nri/base/fd.h"
#include "nri/log/fatal.h"
#include "nri/log/levelled_logger.h"

namespace nri::log {
namespace {

TEST(WriteEntryTest, FailureGivesStatus) {
  // -1 is never an open descriptor, so write fails with EBADF.
  const Status status = WriteEntry(-1, "entry\n");
  EXPECT_EQ(status.message(), "write: bad file descriptor");
}

TEST(WriteEntryTest, WriteCutShortBySignalIsCompleted) {
  // A handler installed without SA_RESTART makes a blocked write return with
  // what it had written so far.
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &saved), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // F_GETPIPE_SZ reports how many bytes the pipe holds before write blocks.
  const int capacity = fcntl(write_end.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  // Four pipefuls, so the writer must block. Letters cycling from a to z make a lost or repeated
  // chunk show up in the final comparison.
  std::string entry(4 * static_cast<size_t>(capacity), '\0');
  for (size_t i = 0; i < entry.size(); ++i) entry[i] = static_cast<char>('a' + i % 26);
  Status status = Status::Failed("not written");
  std::thread writer([&] { status = WriteEntry(write_end.get(), entry); });

  // Once the pipe is full the writer is blocked inside write(2).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 0;
  // FIONREAD counts the bytes waiting in the pipe; once that equals capacity, the writer can go no
  // further.
  while (ioctl(read_end.get(), FIONREAD, &queued) == 0 && queued < capacity &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(queued, capacity);
  // Interrupts the blocked write, which returns a short count; WriteEntry must then write the
  // rest.
  pthread_kill(writer.native_handle(), SIGUSR1);

  std::string received;
  char buffer[65536];
  while (received.size() < entry.size()) {
    // A writer that gave up early leaves the pipe empty: nothing more comes.
    pollfd readable{read_end.get(), POLLIN, 0};
    if (poll(&readable, 1, 10000) != 1) break;
    const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  writer.join();
  // Puts back the handler the process had before the test.
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(received, entry);
}

// Every writer to standard error, each of which must die of a broken pipe.
struct Writer {
  const char* name;
  std::function<void()> write;
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

// How the process may have inherited SIGPIPE so that the write survives it.
enum class Inherited { kIgnored, kBlocked };

void PrintTo(Inherited inherited, std::ostream* out) {
  *out << (inherited == Inherited::kIgnored ? "Ignored" : "Blocked");
}

class BrokenPipeTest : public ::testing::TestWithParam<std::tuple<Writer, Inherited>> {};

// Runs in a child process, so the signal settings and descriptor changes stay out of the test
// runner. Closing the read end leaves the pipe without a reader, so a write to standard error
// raises SIGPIPE. Reaching _exit(0) means the writer survived it, which fails the test.
TEST_P(BrokenPipeTest, EndsTheProcessBySigpipe) {
  const auto& [writer, inherited] = GetParam();
  EXPECT_EXIT(
      {
        if (inherited == Inherited::kIgnored) {
          signal(SIGPIPE, SIG_IGN);
        } else {
          sigset_t pipe_only;
          sigemptyset(&pipe_only);
          sigaddset(&pipe_only, SIGPIPE);
          sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
        }
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        writer.write();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

INSTANTIATE_TEST_SUITE_P(
    Writers, BrokenPipeTest,
    ::testing::Combine(::testing::Values(Writer{"WriteEntry",
                                                [] { (void)WriteEntry(STDERR_FILENO, "entry\n"); }},
                                         Writer{"StandardErrorLogger",
                                                [] { StandardErrorLogger().Info("entry"); }},
                                         Writer{"Fatal", [] { Fatal("run: entry"); }}),
                       ::testing::Values(Inherited::kIgnored, Inherited::kBlocked)),
    [](const auto& test) {
      // Gives names such as WriteEntryIgnored and FatalBlocked.
      return std::string(std::get<0>(test.param).name) +
             ::testing::PrintToString(std::get<1>(test.param));
    });

}  // namespace
}  // namespace nri::log
