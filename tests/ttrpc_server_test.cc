/*
 * Drives a ttrpc Server on logical connection kConn of a multiplexer, with a raw peer that writes
 * request frames and reads replies in the runtime's place. The fixture registers its handlers,
 * opens the server on the multiplexer and starts both. Each test then sends messages with Send or
 * Call and checks the answers with ReadReply, ExpectPayload or ExpectStatus. Gate holds Block
 * calls on a server thread until a test opens them by payload, so tests can choose the order in
 * which calls finish. Log entries go to a RecordingLogger: most tests expect it to stay empty, and
 * those that expect entries poll for them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nri/proto/ttrpc.pb.h"
#include "nri/ttrpc/server.h"
#include "tests/raw_peer.h"
#include "tools/recording_logger.h"

namespace nri::ttrpc {
namespace {

namespace proto = ::ttrpc;
using std::chrono::steady_clock;
using testing::LoggedEntry;

// The one logical connection the server is opened on; every frame the peer writes or reads carries
// it.
constexpr uint32_t kConn = 1;
constexpr char kService[] = "test.Service";

// Holds "Block" calls until the test lets each one go by name.
class Gate {
 public:
  // Blocks until Open was called with this name or OpenAll was called. Names stay open, so an Open
  // that comes before the Wait is not lost, and a later Wait on the same name returns at once.
  void Wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return all_open_ || open_.contains(name); });
  }
  void Open(const std::string& name) {
    std::lock_guard lock(mutex_);
    open_.insert(name);
    opened_.notify_all();
  }
  // Releases every current and future Wait. The fixture's destructor uses it so that no Block call
  // is left waiting when the server is destroyed.
  void OpenAll() {
    std::lock_guard lock(mutex_);
    all_open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::set<std::string> open_;  // guarded by mutex_
  bool all_open_ = false;       // guarded by mutex_
};

// Builds the serialized ttrpc Request the peer sends. timeout_nano defaults to 0, which the
// Deadline cases show gives the call no deadline.
std::string EncodedRequest(std::string_view service, std::string_view method,
                           std::string_view payload, int64_t timeout_nano = 0) {
  proto::Request request;
  request.set_service(std::string(service));
  request.set_method(std::string(method));
  request.set_payload(std::string(payload));
  request.set_timeout_nano(timeout_nano);
  return request.SerializeAsString();
}

// One reply as the peer sees it: the message header and the Response decoded from its payload.
struct Reply {
  MessageHeader header;
  proto::Response response;
};

// A server on logical connection 1 of a multiplexer, with a raw peer in the
// runtime's place.
class ServerTest : public ::testing::Test {
 protected:
  // Every handler is registered before the connection is opened and the server and multiplexer are
  // started. Four workers let several Block calls wait at once while Echo calls are still
  // answered.
  ServerTest() {
    std::tie(mux_, peer_) = testing::MakeMuxWithPeer();
    server_ = std::make_unique<Server>(*mux_, kConn, logger_, /*workers=*/4);

    server_->Register(kService, "Echo", [](const CallContext&, std::string_view request) {
      return CallResult{kCodeOk, {}, std::string(request)};
    });
    server_->Register(kService, "Fail", [](const CallContext&, std::string_view) {
      return CallResult{9, "not ready", {}};
    });
    // Waits on the gate under the name sent as the request payload, then echoes it, so a test
    // decides when each such call ends.
    server_->Register(kService, "Block", [this](const CallContext&, std::string_view request) {
      gate_.Wait(std::string(request));
      return CallResult{kCodeOk, {}, std::string(request)};
    });
    // Runs on a server thread while the test reads the value through SeenDeadline, hence the lock.
    server_->Register(kService, "Deadline", [this](const CallContext& context, std::string_view) {
      std::lock_guard lock(mutex_);
      seen_deadline_ = context.deadline;
      return CallResult{};
    });
    // The payload is exactly kMaxMessageSize bytes, and the Response wrapping it is larger still,
    // so this reply exceeds the limit.
    server_->Register(kService, "Huge", [](const CallContext&, std::string_view) {
      return CallResult{kCodeOk, {}, std::string(kMaxMessageSize, 'h')};
    });
    server_->Register(kService, "Typed",
                      UnaryMethod<proto::KeyValue, proto::KeyValue>(
                          [](const CallContext&, const proto::KeyValue& request) {
                            proto::KeyValue reply = request;
                            reply.set_value("seen");
                            return Result<proto::KeyValue>(reply);
                          }));
    // The steps run in order: open on the multiplexer, start the server, then start the
    // multiplexer.
    EXPECT_TRUE(mux_->Open(kConn, server_.get()).ok());
    EXPECT_TRUE(server_->Start().ok());
    EXPECT_TRUE(mux_->Start().ok());
  }

  ~ServerTest() override {
    // The reader first, then the calls still running, then what they use.
    mux_->Close();
    (void)mux_->Wait();
    // Opening every gate lets Block calls that are still running return, so resetting the server,
    // which waits for them, does not hang.
    gate_.OpenAll();
    // Reset in the body, so the server and its calls are gone before mutex_, which a handler uses
    // and which is declared after server_, is destroyed.
    server_.reset();
  }

  void Send(uint32_t stream_id, uint8_t type, std::string_view payload) {
    peer_->WriteMessage(kConn, stream_id, type, payload);
  }
  void Call(uint32_t stream_id, std::string_view method, std::string_view payload) {
    Send(stream_id, kTypeRequest, EncodedRequest(kService, method, payload));
  }

  // Reads the next message on kConn and checks that it is a response with no flags holding a
  // decodable Response. A failed check is recorded, but the reply is still returned.
  Reply ReadReply() {
    const testing::Message message = peer_->ReadMessage(kConn);
    Reply reply{message.header, {}};
    EXPECT_EQ(message.header.type, kTypeResponse);
    EXPECT_EQ(message.header.flags, 0);
    EXPECT_TRUE(reply.response.ParseFromString(message.payload));
    return reply;
  }

  // A successful reply carries the payload and has no status field at all.
  void ExpectPayload(uint32_t stream_id, const std::string& payload) {
    const Reply reply = ReadReply();
    EXPECT_EQ(reply.header.stream_id, stream_id);
    EXPECT_FALSE(reply.response.has_status());
    EXPECT_EQ(reply.response.payload(), payload);
  }

  // A refused or failed call carries its code and text in the status and has an empty payload.
  void ExpectStatus(uint32_t stream_id, int32_t code, const std::string& text) {
    const Reply reply = ReadReply();
    EXPECT_EQ(reply.header.stream_id, stream_id);
    EXPECT_EQ(reply.response.status().code(), code);
    EXPECT_EQ(reply.response.status().message(), text);
    EXPECT_TRUE(reply.response.payload().empty());
  }

  // Entries that workers log arrive in their own time.
  std::vector<LoggedEntry> WaitForEntries(size_t count) {
    // Polls every millisecond for about ten seconds at most, then returns whatever has been
    // logged. A missing entry then fails the caller's size check instead of hanging the test.
    for (int i = 0; i < 10000 && logger_.entries().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return logger_.entries();
  }

  std::optional<steady_clock::time_point> SeenDeadline() {
    std::lock_guard lock(mutex_);
    return seen_deadline_;
  }

  testing::RecordingLogger logger_;
  Gate gate_;
  std::unique_ptr<mux::Mux> mux_;
  std::unique_ptr<testing::RawPeer> peer_;
  std::unique_ptr<Server> server_;

  std::mutex mutex_;
  std::optional<steady_clock::time_point> seen_deadline_;  // guarded by mutex_
};

TEST_F(ServerTest, AnswersACallOnItsStream) {
  Call(1, "Echo", "ping");
  // Frame header, message header (6 bytes, stream 1, response, no flags),
  // then a Response holding only the payload.
  EXPECT_EQ(peer_->ReadFrameBytes(), std::string("\x00\x00\x00\x01\x00\x00\x00\x10"
                                                 "\x00\x00\x00\x06\x00\x00\x00\x01\x02\x00"
                                                 "\x12\x04ping",
                                                 24));

  // The typed method decodes a KeyValue, sets its value and encodes it again; the key comes back
  // unchanged.
  proto::KeyValue request;
  request.set_key("k");
  Call(3, "Typed", request.SerializeAsString());
  const Reply reply = ReadReply();
  EXPECT_EQ(reply.header.stream_id, 3u);
  proto::KeyValue decoded;
  ASSERT_TRUE(decoded.ParseFromString(reply.response.payload()));
  EXPECT_EQ(decoded.key(), "k");
  EXPECT_EQ(decoded.value(), "seen");
  EXPECT_TRUE(logger_.entries().empty());
}

// One message the server must refuse: what the peer sends, and the status code and text expected
// back on the same stream.
struct RefusalCase {
  const char* name;
  uint32_t stream_id;
  uint8_t type;
  std::string payload;
  int32_t code;
  std::string text;
};

class ServerRefusalTest : public ServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServerRefusalTest, AnswersWithStatusAndLogsNothing) {
  const RefusalCase& c = GetParam();
  Send(c.stream_id, c.type, c.payload);
  ExpectStatus(c.stream_id, c.code, c.text);
  EXPECT_TRUE(logger_.entries().empty());
}

// Service and method names must match exactly, so test.service and echo are unknown. A Typed
// payload that does not decode gives kCodeInternal rather than kCodeInvalidArgument, and a
// handler's own code 9 and text pass through unchanged. The even-id check applies even to type 9,
// which odd streams would ignore.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ServerRefusalTest,
    ::testing::Values(
        RefusalCase{"EvenStreamRequest", 2, kTypeRequest, EncodedRequest(kService, "Echo", ""),
                    kCodeInvalidArgument, "StreamID must be odd for client initiated streams"},
        RefusalCase{"EvenStreamData", 4, kTypeData, "", kCodeInvalidArgument,
                    "StreamID must be odd for client initiated streams"},
        RefusalCase{"EvenStreamOtherType", 6, 9, "", kCodeInvalidArgument,
                    "StreamID must be odd for client initiated streams"},
        RefusalCase{"DataOnInactiveStream", 7, kTypeData, "x", kCodeInvalidArgument,
                    "StreamID is no longer active"},
        RefusalCase{"UndecodableRequest", 9, kTypeRequest, "\xff", kCodeInvalidArgument,
                    "unmarshal request error: proto: cannot parse ttrpc.Request"},
        RefusalCase{"UnknownService", 11, kTypeRequest, EncodedRequest("other.Service", "Echo", ""),
                    kCodeUnimplemented, "service other.Service"},
        RefusalCase{"ServiceNameIsExact", 13, kTypeRequest,
                    EncodedRequest("test.service", "Echo", ""), kCodeUnimplemented,
                    "service test.service"},
        RefusalCase{"UnknownMethod", 15, kTypeRequest, EncodedRequest(kService, "echo", ""),
                    kCodeUnimplemented, "method echo"},
        RefusalCase{"UndecodablePayload", 17, kTypeRequest,
                    EncodedRequest(kService, "Typed", "\xff"), kCodeInternal,
                    "ttrpc: error unmarshalling payload: proto: cannot parse ttrpc.KeyValue"},
        RefusalCase{"MethodFails", 19, kTypeRequest, EncodedRequest(kService, "Fail", ""), 9,
                    "not ready"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each new request needs an id above every id already used: after 5, both 3 and a second 5 are
// refused.
TEST_F(ServerTest, StreamIdsMustIncrease) {
  Call(5, "Echo", "five");
  ExpectPayload(5, "five");
  Call(3, "Echo", "lower");
  ExpectStatus(3, kCodeInvalidArgument, "StreamID cannot be re-used and must increment");
  Call(5, "Echo", "again");
  ExpectStatus(5, kCodeInvalidArgument, "StreamID cannot be re-used and must increment");
  // A request that does not decode spends its stream id all the same.
  Send(7, kTypeRequest, "\xff");
  ExpectStatus(7, kCodeInvalidArgument,
               "unmarshal request error: proto: cannot parse ttrpc.Request");
  // Refused as a reuse rather than served, because the undecodable request above already spent 7.
  Call(7, "Echo", "seven");
  ExpectStatus(7, kCodeInvalidArgument, "StreamID cannot be re-used and must increment");
  Call(9, "Echo", "nine");
  ExpectPayload(9, "nine");
}

TEST_F(ServerTest, IgnoresMessagesOfOtherTypes) {
  // Neither message gets an answer; the next reply read is the one for stream 5.
  Send(1, kTypeResponse, "not for a server");
  Send(3, 0x7f, "unknown type");
  Call(5, "Echo", "after");
  ExpectPayload(5, "after");
}

// Block calls 1 and 3 hold workers while the Echo on 5 is answered first. Opening second before
// first shows that replies follow completion, not arrival.
TEST_F(ServerTest, RepliesInTheOrderCallsFinish) {
  Call(1, "Block", "first");
  Call(3, "Block", "second");
  Call(5, "Echo", "third");
  ExpectPayload(5, "third");

  // Data for a stream whose call is still running gets no reply; the next message read is stream
  // 3's answer.
  Send(1, kTypeData, "ignored while the call runs");
  gate_.Open("second");
  ExpectPayload(3, "second");
  gate_.Open("first");
  ExpectPayload(1, "first");

  // Once stream 1's call has finished, the same kind of data is refused as inactive.
  Send(1, kTypeData, "too late");
  ExpectStatus(1, kCodeInvalidArgument, "StreamID is no longer active");
}

TEST_F(ServerTest, SkipsAnOversizedMessageAndServesOn) {
  // kMaxMessageSize plus one byte, so the reported length is one above the maximum. The reader
  // skips this message and still reads stream 11 behind it.
  Send(9, kTypeRequest, std::string(kMaxMessageSize + 1, 'o'));
  Call(11, "Echo", "still here");
  ExpectStatus(9, kCodeResourceExhausted,
               "message length 4194305 exceed maximum message size of 4194304");
  ExpectPayload(11, "still here");
  EXPECT_TRUE(logger_.entries().empty());
}

// at_most bounds how far past the send the deadline may lie; none means the handler must see no
// deadline.
struct DeadlineCase {
  const char* name;
  int64_t timeout_nano;
  std::optional<std::chrono::nanoseconds> at_most;  // none: no deadline
};

class ServerDeadlineTest : public ServerTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(ServerDeadlineTest, SetsTheCallsDeadlineFromTimeout) {
  const steady_clock::time_point before = steady_clock::now();
  Send(1, kTypeRequest, EncodedRequest(kService, "Deadline", "", GetParam().timeout_nano));
  ExpectPayload(1, "");
  const std::optional<steady_clock::time_point> deadline = SeenDeadline();
  ASSERT_EQ(deadline.has_value(), GetParam().at_most.has_value());
  if (deadline) {
    EXPECT_GT(*deadline, before);
    // Adds the time that passed since before, so the bound holds however slow the round trip is;
    // for FiveSeconds the deadline must fall within 5 s plus that time.
    EXPECT_LE(*deadline - before, *GetParam().at_most + (steady_clock::now() - before));
  }
}

// Zero and negative timeouts both give no deadline.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, ServerDeadlineTest,
    ::testing::Values(DeadlineCase{"Absent", 0, std::nullopt},
                      DeadlineCase{"Negative", -5, std::nullopt},
                      DeadlineCase{"FiveSeconds", 5'000'000'000, std::chrono::seconds(5)},
                      // Must saturate, not overflow the clock.
                      DeadlineCase{"Largest", std::numeric_limits<int64_t>::max(),
                                   steady_clock::time_point::max() - steady_clock::now()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Huge's payload is 4194304 bytes, and protobuf adds a one-byte tag and a four-byte length for it,
// giving the 4194309 in the log. The server logs this and still answers the next call. The entry
// comes from a worker, so the test waits for it.
TEST_F(ServerTest, LogsAReplyTooLargeToSendAndServesOn) {
  Call(1, "Huge", "");
  Call(3, "Echo", "small");
  ExpectPayload(3, "small");
  const std::vector<LoggedEntry> entries = WaitForEntries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].message, "failed marshaling response");
  EXPECT_EQ(entries[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "message length 4194309 exceed maximum message size of 4194304"}}));
}

TEST_F(ServerTest, LogsAReplyThatCannotBeWritten) {
  Call(1, "Block", "first");
  // The peer still writes to us but reads no more, so our writes fail while
  // the multiplexer lives on.
  ASSERT_EQ(::shutdown(peer_->fd(), SHUT_RD), 0);
  gate_.Open("first");
  const std::vector<LoggedEntry> entries = WaitForEntries(1);
  ASSERT_EQ(entries.size(), 1u);
  // The reply write fails with a broken pipe and is logged instead of answered.
  EXPECT_EQ(entries[0].message, "failed sending message on channel");
  EXPECT_EQ(entries[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"error", "write: broken pipe"}}));
}

// The peer closes and the multiplexer ends with kEndOfInput before the call is released, so its
// reply has nowhere to go and is dropped without a log entry.
TEST_F(ServerTest, DropsRepliesOfCallsInFlightAtTheEnd) {
  Call(1, "Block", "first");
  peer_->Close();
  EXPECT_EQ(mux_->Wait().code(), StatusCode::kEndOfInput);
  gate_.Open("first");
  server_.reset();  // waits for the call to finish
  EXPECT_TRUE(logger_.entries().empty());
}

TEST_F(ServerTest, LogsAFailedRead) {
  // Three bytes and then end of input, so the reader hits EOF partway through a header. That ends
  // the multiplexer with kFailed and logs one error.
  peer_->WriteBytes(std::string("\0\0\0", 3));
  peer_->Close();
  EXPECT_EQ(mux_->Wait().code(), StatusCode::kFailed);
  // Read straight after Wait, without polling: the entry must already be logged once the
  // multiplexer has ended.
  const std::vector<LoggedEntry> entries = logger_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].message, "error receiving message");
  EXPECT_EQ(entries[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"error", "failed to read header from trunk: unexpected EOF"}}));
}

// One worker with IdleReader::kServes. The burst is written before mux->Start, so the reader meets
// all ten frames together.
TEST(IdleReaderServerTest, AnswersABurstOfSmallCallsServedWhenTheReaderIsIdle) {
  auto [mux, peer] = testing::MakeMuxWithPeer();
  testing::RecordingLogger logger;
  Server server(*mux, kConn, logger, /*workers=*/1, IdleReader::kServes);
  server.Register(kService, "Echo", [](const CallContext&, std::string_view request) {
    return CallResult{kCodeOk, {}, std::string(request)};
  });
  ASSERT_TRUE(mux->Open(kConn, &server).ok());
  ASSERT_TRUE(server.Start().ok());

  // One burst of small calls: no worker is woken for them, and the reader
  // serves them once it has read them all.
  constexpr uint32_t kCalls = 10;
  std::string burst;
  for (uint32_t i = 0; i < kCalls; ++i) {
    // Streams 1, 3, … 19, each echoing its index i as the payload.
    burst += testing::Frames(
        kConn, EncodeMessage(1 + 2 * i, kTypeRequest,
                             EncodedRequest(kService, "Echo", std::to_string(i))));
  }
  peer->WriteBytes(burst);
  ASSERT_TRUE(mux->Start().ok());

  // Keyed by stream id, since the test does not require the replies in any order.
  std::map<uint32_t, std::string> replies;
  for (uint32_t i = 0; i < kCalls; ++i) {
    const testing::Message reply = peer->ReadMessage(kConn);
    proto::Response response;
    ASSERT_TRUE(response.ParseFromString(reply.payload));
    replies[reply.header.stream_id] = response.payload();
  }
  for (uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(replies[1 + 2 * i], std::to_string(i));
  EXPECT_TRUE(logger.entries().empty());
  // Closed here because this test has no fixture to do it.
  mux->Close();
  (void)mux->Wait();
}

}  // namespace
}  // namespace nri::ttrpc
