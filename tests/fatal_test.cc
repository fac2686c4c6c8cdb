/*
 * Checks the line Fatal writes and how it exits. FatalLine joins the FatalTimePrefix, the message
 * and a newline, and the newline is added only when the message does not already end with one.
 * Nothing is quoted or escaped. Death tests check the whole of standard error and exit status 1,
 * and show that atexit handlers do not run. They also check that FatalOnOutOfMemory turns a failed
 * allocation into such a line, and that a failed write still exits.
 */
#include "nri/log/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "nri/log/local_time.h"

namespace nri::log {
namespace {

constexpr std::time_t kTime = 1797239301;

struct FatalLineCase {
  const char* name;
  std::string message;
  std::string after_prefix;
};

class FatalLineTest : public ::testing::TestWithParam<FatalLineCase> {};

TEST_P(FatalLineTest, PrefixMessageAndOneNewline) {
  const FatalLine line(kTime, GetParam().message);
  std::string text;
  // Joining the pieces from parts() must give exactly the prefix, the message and at most one
  // added newline.
  for (std::string_view part : line.parts()) text += part;
  EXPECT_EQ(text, std::string(FatalTimePrefix(kTime).text()) + GetParam().after_prefix);
}

// "a\n\nb" holds newlines but does not end with one, so a newline is still added.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatalLineTest,
    ::testing::Values(
        FatalLineCase{"NewlineAdded", "run: ttrpc: server closed", "run: ttrpc: server closed\n"},
        FatalLineCase{"NewlineKept", "stub.New: failed\n", "stub.New: failed\n"},
        FatalLineCase{"OnlyTheLastNewlineCounts", "a\n\nb", "a\n\nb\n"},
        FatalLineCase{"Empty", "", "\n"},
        FatalLineCase{"NeitherQuotedNorEscaped", "run: \"x\"\t\u00e9\\", "run: \"x\"\t\u00e9\\\n"}),
    [](const auto& test) { return test.param.name; });

struct FatalExitCase {
  const char* name;
  const char* message;
  const char* standard_error;  // a regular expression for all of it
};

class FatalExitTest : public ::testing::TestWithParam<FatalExitCase> {};

TEST_P(FatalExitTest, WritesTheLineAndExitsWithStatusOne) {
  // The anchored expression also shows that the atexit handler never ran.
  EXPECT_EXIT(
      {
        std::atexit([] { (void)!write(STDERR_FILENO, "atexit ran\n", 11); });
        Fatal(GetParam().message);
      },
      ::testing::ExitedWithCode(1),
      std::string("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ") +
          GetParam().standard_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalExitTest,
    ::testing::Values(FatalExitCase{"NewlineAdded", "run: boom", "run: boom\n$"},
                      FatalExitCase{"NewlineNotDoubled", "stub.New: boom\n", "stub.New: boom\n$"}),
    [](const auto& test) { return test.param.name; });

TEST(FatalTest, AFailedAllocationEndsWithTheFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers report a failed allocation themselves";
#endif
  // A request for 2^62 bytes exceeds any heap, so operator new fails. The handler installed just
  // before it writes "run: out of memory" and exits.
  EXPECT_EXIT(
      {
        FatalOnOutOfMemory("run");
        volatile size_t beyond_any_heap = size_t{1} << 62;
        ::operator delete(::operator new(beyond_any_heap));
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} run: out of memory\n$");
}

// With standard error closed, the write fails. The exit status must still be 1, and the empty
// pattern accepts the empty output.
TEST(FatalTest, ExitsWithStatusOneWhenTheWriteFails) {
  EXPECT_EXIT(
      {
        close(STDERR_FILENO);
        Fatal("run: boom");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace nri::log
