/*
 * Checks the multiplexer that carries logical connections over one trunk socket, as frames holding
 * a connection id, a length and a payload. A RawPeer on the far end writes and reads raw frames.
 * After Start, the Mux reads on its own thread and hands each payload to the Receiver opened for
 * its id. The tests cover delivery and dropping by id, and reassembly. They check how each kind of
 * ending reaches Wait and every receiver, and how writes are cut into frames and kept together.
 * They also cover the write backlog, which stops the reader until queued replies drain.
 */
#include "nri/mux/mux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nri/mux/frame.h"
#include "tests/raw_peer.h"

namespace nri::mux {
namespace {

using testing::Frame;
using testing::FrameHeaderBytes;
using testing::RawPeer;

// Keeps what a logical connection receives. Read it only after Mux::Wait(),
// which the reader's last callback happens before.
class RecordingReceiver : public Receiver {
 public:
  // These callbacks run on the multiplexer's reader thread. The fields are plain because they are
  // read only after Wait.
  void OnPayload(std::string_view payload) override { payloads.emplace_back(payload); }
  void OnClose(const Status& cause) override { close_cause = cause; }

  std::vector<std::string> payloads;
  std::optional<Status> close_cause;
};

// A multiplexer with logical connections 1 and 2 open, and its far end.
struct Harness {
  Harness() {
    std::tie(mux, peer) = testing::MakeMuxWithPeer();
    // Both ids are opened before Start, the only time Open accepts them.
    EXPECT_TRUE(mux->Open(kPluginServiceConn, &one).ok());
    EXPECT_TRUE(mux->Open(kRuntimeServiceConn, &two).ok());
  }

  // Lets the multiplexer read until it ends.
  Status RunToEnd() {
    EXPECT_TRUE(mux->Start().ok());
    return mux->Wait();
  }

  RecordingReceiver one;
  RecordingReceiver two;
  std::unique_ptr<Mux> mux;  // after the receivers, which must outlive it
  std::unique_ptr<RawPeer> peer;
};

// The bytes repeat every 251, a period that does not divide power-of-two sizes. A chunk shifted or
// reordered at such a boundary would therefore not compare equal.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(MuxTest, DeliversPayloadsByConnectionAndDropsTheRest) {
  Harness h;
  h.peer->WriteFrame(1, "a");
  // Frames for the reserved id 0 and the never-opened id 3 are dropped without ending the
  // multiplexer. The empty frame reaches connection 1 as an empty payload.
  h.peer->WriteFrame(kReservedConnId, "reserved");
  h.peer->WriteFrame(2, "b");
  h.peer->WriteFrame(3, "never opened");
  h.peer->WriteFrame(1, "");
  h.peer->WriteFrame(1, "c");
  h.peer->Close();

  // A hang-up at a frame boundary is a clean end: Wait and both receivers' OnClose get
  // kEndOfInput.
  EXPECT_EQ(h.RunToEnd().code(), StatusCode::kEndOfInput);
  EXPECT_EQ(h.one.payloads, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(h.two.payloads, (std::vector<std::string>{"b"}));
  ASSERT_TRUE(h.one.close_cause && h.two.close_cause);
  EXPECT_EQ(h.one.close_cause->code(), StatusCode::kEndOfInput);
  EXPECT_EQ(h.two.close_cause->code(), StatusCode::kEndOfInput);
}

// Records, in order, what the reader hands a logical connection.
class EventReceiver : public Receiver {
 public:
  void OnPayload(std::string_view payload) override {
    events.push_back(std::string(payload));
    // The promise tells the test when the third whole frame has been delivered. The end of the
    // fourth frame is written only after that, so the reader first sees that frame cut short.
    if (payload == "c") saw_c.set_value();
  }
  void OnClose(const Status&) override { events.push_back("<close>"); }
  void OnIdle() override { events.push_back("<idle>"); }

  std::vector<std::string> events;  // read only after Mux::Wait()
  std::promise<void> saw_c;
};

TEST(MuxTest, GoesIdleOnlyWhenNoWholeFrameIsAtHand) {
  EventReceiver receiver;  // outlives the multiplexer
  auto [mux, peer] = testing::MakeMuxWithPeer();
  ASSERT_TRUE(mux->Open(kPluginServiceConn, &receiver).ok());
  // Three frames that arrive together, then half of a fourth.
  peer->WriteBytes(FrameHeaderBytes(1, 1) + "a" + FrameHeaderBytes(1, 1) + "b" +
                   FrameHeaderBytes(1, 1) + "c" + FrameHeaderBytes(1, 2) + "d");
  std::future<void> saw_c = receiver.saw_c.get_future();
  ASSERT_TRUE(mux->Start().ok());
  ASSERT_EQ(saw_c.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  peer->WriteBytes("e");
  peer->Close();
  EXPECT_EQ(mux->Wait().code(), StatusCode::kEndOfInput);
  // Destroying the multiplexer here ends its reader, so no callback can still add events while
  // they are compared.
  mux.reset();
  // OnIdle comes first, while nothing is buffered, and not between the three frames already held
  // whole. It comes again while the fourth frame lacks its last byte. The bytes "d" and "e" arrive
  // as one payload "de", and a last idle comes before the close.
  EXPECT_EQ(receiver.events, (std::vector<std::string>{"<idle>", "a", "b", "c", "<idle>", "de",
                                                        "<idle>", "<close>"}));
}

TEST(MuxTest, ReassemblesAFrameFedInFragments) {
  Harness h;
  ASSERT_TRUE(h.mux->Start().ok());
  const std::string frame = FrameHeaderBytes(2, 6) + "abcdef";
  // The fourteen bytes are cut at 3 and 7, inside the 8-byte header, and at 9, inside the payload.
  // The fragment from 7 to 9 spans the boundary between header and payload.
  for (const auto& [offset, size] : {std::pair{0, 3}, {3, 4}, {7, 2}, {9, 5}}) {
    h.peer->WriteBytes(frame.substr(offset, size));
    // Gives the reader a chance to see each fragment on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  h.peer->Close();
  EXPECT_EQ(h.mux->Wait().code(), StatusCode::kEndOfInput);
  EXPECT_EQ(h.two.payloads, (std::vector<std::string>{"abcdef"}));
}

TEST(MuxTest, AcceptsTheLargestFrame) {
  Harness h;
  ASSERT_TRUE(h.mux->Start().ok());
  // A frame of exactly kMaxFramePayload bytes is delivered whole, not refused.
  const std::string payload = Pattern(kMaxFramePayload);
  h.peer->WriteFrame(1, payload);
  h.peer->Close();
  EXPECT_EQ(h.mux->Wait().code(), StatusCode::kEndOfInput);
  ASSERT_EQ(h.one.payloads.size(), 1u);
  EXPECT_TRUE(h.one.payloads[0] == payload);
}

struct EndCase {
  const char* name;
  std::string sent;  // before the peer hangs up
  StatusCode code;
  std::string message;  // checked for failures only
};

class MuxEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(MuxEndTest, EndsBothConnectionsWithTheCause) {
  Harness h;
  h.peer->WriteBytes(GetParam().sent);
  h.peer->Close();

  const Status cause = h.RunToEnd();
  EXPECT_EQ(cause.code(), GetParam().code);
  // Messages are compared only for failures; clean ends carry kEndOfInput.
  if (GetParam().code == StatusCode::kFailed) {
    EXPECT_EQ(cause.message(), GetParam().message);
  }
  // Every receiver gets the same status that Wait returns, message included.
  for (const RecordingReceiver* receiver : {&h.one, &h.two}) {
    ASSERT_TRUE(receiver->close_cause);
    EXPECT_EQ(receiver->close_cause->code(), cause.code());
    EXPECT_EQ(receiver->close_cause->message(), cause.message());
  }
}

// Three bytes of a header, or a header whose payload never fully arrives, fail with "unexpected
// EOF", naming the part of the frame that was cut. A hang-up after a whole frame is a clean end.
INSTANTIATE_TEST_SUITE_P(
    Endings, MuxEndTest,
    ::testing::Values(EndCase{"NothingSent", "", StatusCode::kEndOfInput, ""},
                      EndCase{"BetweenFrames", FrameHeaderBytes(1, 2) + "ab",
                              StatusCode::kEndOfInput, ""},
                      EndCase{"MidHeader", std::string("\0\0\0", 3), StatusCode::kFailed,
                              "failed to read header from trunk: unexpected EOF"},
                      EndCase{"BeforePayload", FrameHeaderBytes(1, 5), StatusCode::kFailed,
                              "failed to read payload from trunk: unexpected EOF"},
                      EndCase{"MidPayload", FrameHeaderBytes(1, 5) + "ab", StatusCode::kFailed,
                              "failed to read payload from trunk: unexpected EOF"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class MuxOversizedTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MuxOversizedTest, RefusesTheFrameFromItsHeaderAlone) {
  Harness h;
  // The peer stays connected and sends no payload: only refusing the header
  // can end the multiplexer, and it must not wait for (or allocate) 4 GiB.
  h.peer->WriteBytes(FrameHeaderBytes(1, GetParam()));
  ASSERT_TRUE(h.mux->Start().ok());
  // Wait runs on another thread so that the test can give up after ten seconds. Close then lets
  // Wait return; otherwise the destructor of the async future would block forever.
  auto ended = std::async(std::launch::async, [&] { return h.mux->Wait(); });
  if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    h.mux->Close();
    FAIL() << "still waiting for the payload";
  }

  const Status cause = ended.get();
  EXPECT_EQ(cause.code(), StatusCode::kFailed);
  EXPECT_EQ(cause.message(), "failed to read payload from trunk: frame length " +
                                 std::to_string(GetParam()) +
                                 " exceeds the limit of 4194314 bytes");
  EXPECT_TRUE(h.one.payloads.empty());
  // The end reaches the peer too.
  std::string rest(1, '\0');
  // Reading on the peer side meets end of input, so refusing the frame also closed the trunk.
  EXPECT_EQ(h.peer->ReadInto(rest).code(), StatusCode::kEndOfInput);
}

// Both values, one just past the bound and the largest 32-bit length, must fail on the header
// alone.
INSTANTIATE_TEST_SUITE_P(Lengths, MuxOversizedTest,
                         ::testing::Values(kMaxFramePayload + 1, 0xffffffffu));

TEST(MuxTest, ReportsAFailedRead) {
  Harness h;
  ASSERT_TRUE(h.mux->Start().ok());
  // These bytes reach the peer, but it never reads them.
  ASSERT_TRUE(h.mux->Write(1, "never read").ok());
  // Closing with unread bytes resets the connection.
  h.peer->Close();
  const Status cause = h.mux->Wait();
  EXPECT_EQ(cause.code(), StatusCode::kFailed);
  // The reset surfaces as a read failure while the reader waits for a header, with the system
  // error text after the trunk prefix.
  EXPECT_EQ(cause.message(), "failed to read header from trunk: read: connection reset by peer");
}

struct SplitCase {
  size_t size;
  std::vector<uint32_t> frame_lengths;
};

class MuxSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(MuxSplitTest, CutsWritesIntoFramesAtTheBound) {
  Harness h;
  const std::string payload = Pattern(GetParam().size);
  // The write runs on its own thread, because a payload larger than the socket buffer blocks until
  // the loop below reads frames on the peer.
  std::thread writer([&] { EXPECT_TRUE(h.mux->Write(2, payload).ok()); });

  std::string received;
  for (const uint32_t length : GetParam().frame_lengths) {
    const std::string frame = h.peer->ReadFrameBytes();
    ASSERT_GE(frame.size(), kFrameHeaderSize);
    EXPECT_EQ(frame.substr(0, kFrameHeaderSize), FrameHeaderBytes(2, length));
    received += frame.substr(kFrameHeaderSize);
  }
  writer.join();
  EXPECT_TRUE(received == payload);
}

// A write is cut into frames of kMaxFramePayload with the rest in a last frame. For example, 2 ×
// max + 5 gives frames of max, max and 5, and an empty write still sends one empty frame.
INSTANTIATE_TEST_SUITE_P(Sizes, MuxSplitTest,
                         ::testing::Values(SplitCase{0, {0}}, SplitCase{1, {1}},
                                           SplitCase{kMaxFramePayload, {kMaxFramePayload}},
                                           SplitCase{kMaxFramePayload + 1, {kMaxFramePayload, 1}},
                                           SplitCase{2 * kMaxFramePayload + 5,
                                                     {kMaxFramePayload, kMaxFramePayload, 5}}));

TEST(MuxTest, KeepsTheFramesOfOneWriteTogether) {
  Harness h;
  // One byte more than twice the bound makes three frames per write, six in all.
  const std::string payload(2 * kMaxFramePayload + 1, 'x');
  std::thread first([&] { EXPECT_TRUE(h.mux->Write(1, payload).ok()); });
  std::thread second([&] { EXPECT_TRUE(h.mux->Write(2, payload).ok()); });

  std::vector<uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(h.peer->ReadFrame().conn_id);
  first.join();
  second.join();
  // The frames of each write must reach the trunk as one unbroken run, whichever write goes first.
  EXPECT_TRUE(ids == (std::vector<uint32_t>{1, 1, 1, 2, 2, 2}) ||
              ids == (std::vector<uint32_t>{2, 2, 2, 1, 1, 1}))
      << ::testing::PrintToString(ids);
}

TEST(MuxTest, CloseEndsTheMultiplexer) {
  Harness h;
  ASSERT_TRUE(h.mux->Start().ok());
  h.mux->Close();
  h.mux->Close();  // a second close changes nothing
  // Close gives kClosed to Wait and to every receiver, and later writes fail with kClosed instead
  // of reaching the socket.
  EXPECT_EQ(h.mux->Wait().code(), StatusCode::kClosed);
  ASSERT_TRUE(h.one.close_cause);
  EXPECT_EQ(h.one.close_cause->code(), StatusCode::kClosed);
  EXPECT_EQ(h.mux->Write(1, "late").code(), StatusCode::kClosed);
}

TEST(MuxTest, AFailedWriteEndsTheMultiplexerWithoutSignal) {
  Harness h;
  h.peer->Close();
  // SIGPIPE would end this test program here.
  const Status sent = h.mux->Write(1, "anyone?");
  // The write to a closed peer fails with EPIPE, reported as kWriteFailed. That failure also
  // closes the multiplexer, so the next write is refused with kClosed.
  EXPECT_EQ(sent.code(), StatusCode::kWriteFailed);
  EXPECT_EQ(sent.message(), "write: broken pipe");
  EXPECT_EQ(h.mux->Write(2, "later").code(), StatusCode::kClosed);
  // Both logical connections learn why.
  const Status cause = h.RunToEnd();
  EXPECT_EQ(cause.code(), StatusCode::kWriteFailed);
  EXPECT_EQ(cause.message(), "write: broken pipe");
  ASSERT_TRUE(h.one.close_cause && h.two.close_cause);
  EXPECT_EQ(h.one.close_cause->code(), StatusCode::kWriteFailed);
  EXPECT_EQ(h.two.close_cause->code(), StatusCode::kWriteFailed);
}

// Far more than a socket buffer holds.
constexpr size_t kLargeWrite = 2 * 1024 * 1024;

TEST(MuxTest, FlushNoWaitLeavesWhatTheSocketCannotTakeToFlush) {
  Harness h;
  const std::string payload = Pattern(kLargeWrite);
  // Enqueue only queues the frame; nothing is sent until a flush.
  ASSERT_TRUE(h.mux->Enqueue(1, payload).ok());
  // The peer reads nothing yet: the call must come back at once.
  auto progress = h.mux->FlushNoWait();
  ASSERT_TRUE(progress.ok()) << progress.status().message();
  // kNeedsFlush means bytes were left queued, and a later Flush or Write must send them.
  EXPECT_EQ(progress.value(), WriteProgress::kNeedsFlush);
  // Another writer finds nobody writing, sends the rest first and its own
  // after it.
  std::thread writer([&] { EXPECT_TRUE(h.mux->Write(2, "after").ok()); });
  const Frame first = h.peer->ReadFrame();
  EXPECT_EQ(first.conn_id, 1u);
  // The first frame is the enqueued one, arriving whole, so the second writer sent the rest of it
  // before its own frame.
  EXPECT_TRUE(first.payload == payload);
  const Frame second = h.peer->ReadFrame();
  EXPECT_EQ(second.conn_id, 2u);
  EXPECT_EQ(second.payload, "after");
  writer.join();
}

TEST(MuxTest, WriteGivesUpAtTheDeadlineAndKeepsTheRestQueued) {
  Harness h;
  const std::string payload = Pattern(kLargeWrite);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // The payload cannot all fit in the socket while the peer reads nothing. Write therefore waits
  // until the deadline, returns kTimedOut, and leaves what it did not send queued.
  EXPECT_EQ(h.mux->Write(1, payload, deadline).code(), StatusCode::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // Flush blocks until the queue drains, which needs the peer to read, so it runs on another
  // thread.
  std::thread flusher([&] { EXPECT_TRUE(h.mux->Flush().ok()); });
  const Frame frame = h.peer->ReadFrame();
  EXPECT_EQ(frame.conn_id, 1u);
  // The frame arrives whole, so the timed-out write left no half-sent frame behind.
  EXPECT_TRUE(frame.payload == payload);
  flusher.join();
}

// Answers every payload with a large write that may not wait, as the
// plugin's reader does when it serves a call.
class LargeReplier : public Receiver {
 public:
  explicit LargeReplier(size_t reply_size) : reply_(Pattern(reply_size)) {}
  // This runs on the reader thread. FlushNoWait sends what the socket takes at once and leaves the
  // rest queued, so the reader never blocks on the peer.
  void OnPayload(std::string_view) override {
    EXPECT_TRUE(mux->Enqueue(1, reply_).ok());
    EXPECT_TRUE(mux->FlushNoWait().ok());
    ++payloads;
  }
  void OnClose(const Status&) override {}

  Mux* mux = nullptr;
  // The count is atomic because the reader thread increments it while the test thread polls it.
  std::atomic<int> payloads = 0;

 private:
  const std::string reply_;
};

TEST(MuxTest, StopsReadingWhileTheBacklogIsFullAndResumesAsItDrains) {
  constexpr size_t kReplySize = 1024 * 1024;
  // Three times the backlog bound in replies, so the backlog must fill and then drain before the
  // reader can take every call.
  constexpr int kCalls = 3 * kMaxWriteBacklog / kReplySize;
  LargeReplier replier(kReplySize);  // outlives the multiplexer
  auto [mux, peer] = testing::MakeMuxWithPeer();
  replier.mux = mux.get();
  ASSERT_TRUE(mux->Open(kPluginServiceConn, &replier).ok());
  for (int i = 0; i < kCalls; ++i) peer->WriteFrame(1, "call");
  ASSERT_TRUE(mux->Start().ok());

  // The reader takes calls until the replies that wait reach the bound...
  const int to_reach_bound = static_cast<int>((kMaxWriteBacklog + kReplySize - 1) / kReplySize);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (replier.payloads < to_reach_bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(replier.payloads, to_reach_bound);
  // ...and then no more, while nothing drains them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After 300 ms with nothing flushed, the count must still fall short of kCalls, which shows that
  // the reader stopped taking calls.
  EXPECT_LT(replier.payloads, kCalls);

  // ...and reads the rest as they drain.
  std::atomic<bool> done = false;
  // Flush sends queued replies only while the peer reads them below, so it loops on its own thread
  // until every reply has arrived.
  std::thread flusher([&] {
    while (!done) {
      EXPECT_TRUE(mux->Flush().ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    const Frame reply = peer->ReadFrame();
    ASSERT_EQ(reply.payload.size(), kReplySize) << "reply " << i;
  }
  done = true;
  flusher.join();
  EXPECT_EQ(replier.payloads, kCalls);
  mux.reset();
}

TEST(MuxTest, OpensOnlyValidConnectionsBeforeStart) {
  Harness h;
  RecordingReceiver other;
  // Id 0 is reserved and id 1 is already open, so both are refused before Start. After Start, even
  // a new id is refused.
  EXPECT_EQ(h.mux->Open(kReservedConnId, &other).message(),
            "multiplexer: connection 0 is reserved");
  EXPECT_EQ(h.mux->Open(1, &other).message(), "multiplexer: connection 1 already open");
  ASSERT_TRUE(h.mux->Start().ok());
  EXPECT_EQ(h.mux->Open(3, &other).message(), "multiplexer: connection 3 opened after the start");
}

}  // namespace
}  // namespace nri::mux
