/*
 * Checks BufferedReader over a socket pair. Fill waits until a given count of bytes is buffered,
 * and Peek and Consume serve them in place. ReadInto fills a caller's unit even when it is larger
 * than the buffer. The far end is written, sometimes from another thread and in pieces, and then
 * closed, so the tests also see how the reader reports the end of input and a failed read.
 */
#include "nri/base/buffered_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "nri/base/fd.h"

namespace nri {
namespace {

// A socketpair whose far end the test writes and closes.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    near = UniqueFd(fds[0]);
    far = UniqueFd(fds[1]);
  }
  void Send(std::string_view bytes) {
    const std::string_view parts[] = {bytes};
    ASSERT_TRUE(SendAll(far.get(), parts).ok());
  }
  // Assigning an empty UniqueFd closes the far end, so reads on the near end then meet end of
  // input.
  void CloseFar() { far = UniqueFd(); }

  UniqueFd near, far;
};

TEST(BufferedReaderTest, ServesUnitsInPlaceAcrossFragmentsAndBursts) {
  Pipe pipe;
  // With a capacity of 8, consuming "abc" leaves "defgh". "ijk" then fits only once those five
  // bytes move to the front of the buffer.
  BufferedReader reader(pipe.near.get(), 8);
  // Units arrive in pieces on another thread, and several at once.
  std::thread writer([&] {
    pipe.Send("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pipe.Send("cdefgh");
    pipe.Send("ijk");
    pipe.CloseFar();
  });
  ASSERT_TRUE(reader.Fill(3).ok());
  EXPECT_EQ(reader.Peek(3), "abc");
  reader.Consume(3);
  // The rest of the buffer moves to its front to make room.
  ASSERT_TRUE(reader.Fill(8).ok());
  EXPECT_EQ(reader.Peek(8), "defghijk");
  reader.Consume(8);
  EXPECT_EQ(reader.Fill(1).code(), StatusCode::kEndOfInput);
  writer.join();
}

TEST(BufferedReaderTest, ReadsUnitsLongerThanItsBuffer) {
  Pipe pipe;
  BufferedReader reader(pipe.near.get(), 4);
  pipe.Send("xy0123456789");
  ASSERT_TRUE(reader.Fill(2).ok());
  reader.Consume(2);
  // The ten-byte unit is more than twice the four-byte buffer, so ReadInto must take bytes beyond
  // what the buffer can hold.
  std::string unit(10, '\0');
  ASSERT_TRUE(reader.ReadInto(unit).ok());
  EXPECT_EQ(unit, "0123456789");
}

TEST(BufferedReaderTest, TellsACleanEndFromAUnitCutShort) {
  struct Case {
    const char* name;
    std::string sent;
    bool read_into;  // ReadInto a 6-byte unit, else Fill 6
    StatusCode code;
    const char* message;
  };
  // An end with no bytes of the unit is a clean kEndOfInput. An end after some of them is a
  // kFailed "unexpected EOF", whether it is reached by Fill or by ReadInto.
  const Case cases[] = {
      {"nothing, fill", "", false, StatusCode::kEndOfInput, "EOF"},
      {"nothing, read into", "", true, StatusCode::kEndOfInput, "EOF"},
      {"part, fill", "abc", false, StatusCode::kFailed, "unexpected EOF"},
      {"part in the buffer, read into", "abc", true, StatusCode::kFailed, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    BufferedReader reader(pipe.near.get(), 16);
    pipe.Send(c.sent);
    pipe.CloseFar();
    // Buffering the sent bytes first makes ReadInto start from a partly filled unit, so its
    // cut-short case covers bytes already in the buffer.
    if (c.read_into && !c.sent.empty()) {
      ASSERT_TRUE(reader.Fill(c.sent.size()).ok()) << c.name;
    }
    std::string unit(6, '\0');
    const Status status = c.read_into ? reader.ReadInto(unit) : reader.Fill(6);
    EXPECT_EQ(status.code(), c.code) << c.name;
    EXPECT_EQ(status.message(), c.message) << c.name;
  }
}

TEST(BufferedReaderTest, ReportsAFailedRead) {
  // Descriptor -1 makes read fail, and the system's error text reaches the status after "read: ".
  BufferedReader reader(-1, 16);
  const Status status = reader.Fill(1);
  EXPECT_EQ(status.message(), "read: bad file descriptor");
}

}  // namespace
}  // namespace nri
