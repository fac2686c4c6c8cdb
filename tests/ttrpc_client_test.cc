/*
 * Tests a ttrpc Client bound to one logical connection of a multiplexer, with a RawPeer standing
 * in for the runtime so each request can be read and each reply written as exact framed messages.
 * Call blocks until a reply, the deadline or the end of the connection, so every call runs on its
 * own thread through std::async while the test thread plays the peer. The cases check odd,
 * increasing stream ids, matching of replies by stream id in any order, and which bad replies fail
 * only their call and which are also logged. They also check that a deadline forgets its stream
 * and that closing fails pending and later calls. The last test joins a Client to a real Server
 * through two multiplexers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "nri/proto/ttrpc.pb.h"
#include "nri/ttrpc/client.h"
#include "nri/ttrpc/server.h"
#include "tests/raw_peer.h"
#include "tools/recording_logger.h"

namespace nri::ttrpc {
namespace {

namespace proto = ::ttrpc;
using std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The logical connection shared by the client and the peer; ReadMessage checks that every frame
// carries it.
constexpr uint32_t kConn = 2;
constexpr char kService[] = "test.Runtime";

// A Response with only a payload, which the client treats as success.
std::string EncodedResponse(std::string_view payload) {
  proto::Response response;
  response.set_payload(std::string(payload));
  return response.SerializeAsString();
}

// A Response with a status and no payload, used to drive the error-status paths.
std::string EncodedStatus(int32_t code, std::string_view message) {
  proto::Response response;
  response.mutable_status()->set_code(code);
  response.mutable_status()->set_message(std::string(message));
  return response.SerializeAsString();
}

// A client on logical connection 2 of a multiplexer, with a raw peer in the
// runtime's place.
class ClientTest : public ::testing::Test {
 protected:
  // The client is registered for kConn with Open before Start begins reading, so replies arriving
  // at once have a receiver.
  ClientTest() {
    std::tie(mux_, peer_) = testing::MakeMuxWithPeer();
    client_ = std::make_unique<Client>(*mux_, kConn, logger_);
    EXPECT_TRUE(mux_->Open(kConn, client_.get()).ok());
    EXPECT_TRUE(mux_->Start().ok());
  }

  // The destructor body runs before members are destroyed, so the multiplexer stops reading while
  // the client still exists. Wait's status is ignored because tests end the connection in
  // different ways.
  ~ClientTest() override {
    mux_->Close();
    (void)mux_->Wait();
  }

  // Payload and deadline are captured by value because the lambda runs on another thread after
  // StartCall returns. The default empty Deadline means no timeout, sent as timeout_nano 0.
  std::future<Result<std::string>> StartCall(std::string payload, Deadline deadline = {}) {
    return std::async(std::launch::async, [this, payload, deadline] {
      return client_->Call(kService, "Method", payload, deadline);
    });
  }

  // The call's outcome; a call that never ends fails the test instead of
  // hanging it.
  Result<std::string> Finish(std::future<Result<std::string>>& call) {
    // Closing the multiplexer makes a stuck call end with a closed error, so the get below cannot
    // block forever.
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call never ended";
      mux_->Close();
    }
    return call.get();
  }

  // The next request, which must come on `stream_id`.
  proto::Request ReadRequest(uint32_t stream_id) {
    const testing::Message message = peer_->ReadMessage(kConn);
    EXPECT_EQ(message.header.stream_id, stream_id);
    EXPECT_EQ(message.header.type, kTypeRequest);
    EXPECT_EQ(message.header.flags, 0);
    proto::Request request;
    EXPECT_TRUE(request.ParseFromString(message.payload));
    return request;
  }

  // The type can be overridden so that tests can answer with a data or request message.
  void Respond(uint32_t stream_id, std::string_view response, uint8_t type = kTypeResponse) {
    peer_->WriteMessage(kConn, stream_id, type, response);
  }

  testing::RecordingLogger logger_;
  std::unique_ptr<mux::Mux> mux_;
  std::unique_ptr<testing::RawPeer> peer_;
  // The logger is declared first and so destroyed last, outliving everything that logs to it.
  std::unique_ptr<Client> client_;  // last: goes before the multiplexer
};

// Each call waits for its reply before the next starts, so the ids show the client's sequence: 1,
// then 3. A call without a deadline or metadata sends timeout_nano 0 and empty metadata, and
// success logs nothing.
TEST_F(ClientTest, SendsRequestsOnOddStreamsAndReturnsReplies) {
  for (const uint32_t stream_id : {1u, 3u}) {
    auto call = StartCall("ping");
    const proto::Request request = ReadRequest(stream_id);
    EXPECT_EQ(request.service(), kService);
    EXPECT_EQ(request.method(), "Method");
    EXPECT_EQ(request.payload(), "ping");
    EXPECT_EQ(request.timeout_nano(), 0);
    EXPECT_TRUE(request.metadata().empty());
    Respond(stream_id, EncodedResponse("pong"));

    const Result<std::string> reply = Finish(call);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply.value(), "pong");
  }
  EXPECT_TRUE(logger_.entries().empty());
}

// An empty logged means the test expects no log entry at all.
struct ReplyCase {
  const char* name;
  uint8_t type;
  std::string response;
  bool ok;
  std::string result;  // the reply's payload, or the error
  Fields logged;       // fields of "ttrpc: failed to handle message", if logged
};

class ClientReplyTest : public ClientTest, public ::testing::WithParamInterface<ReplyCase> {};

// One request on stream 1, answered with the case's message type and bytes.
TEST_P(ClientReplyTest, TakesOnlyAResponseWithoutErrorStatus) {
  const ReplyCase& c = GetParam();
  auto call = StartCall("request");
  ReadRequest(1);
  Respond(1, c.response, c.type);

  const Result<std::string> reply = Finish(call);
  ASSERT_EQ(reply.ok(), c.ok) << reply.status().message();
  EXPECT_EQ(reply.ok() ? reply.value() : reply.status().message(), c.result);
  const std::vector<testing::LoggedEntry> entries = logger_.entries();
  if (c.logged.empty()) {
    EXPECT_TRUE(entries.empty());
  } else {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::kError);
    EXPECT_EQ(entries[0].message, "ttrpc: failed to handle message");
    EXPECT_EQ(entries[0].fields, c.logged);
  }
}

// A status of kCodeOk still succeeds, with an empty payload. Any other status becomes rpc error:
// code = name desc = message, the name coming from CodeName. A data or request message on a reply
// stream fails the call as a protocol error without logging. Only an undecodable response is both
// returned and logged, with the error and stream fields.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClientReplyTest,
    ::testing::Values(
        ReplyCase{"Payload", kTypeResponse, EncodedResponse("reply"), true, "reply", {}},
        ReplyCase{"StatusOk", kTypeResponse, EncodedStatus(kCodeOk, "fine"), true, "", {}},
        ReplyCase{"ErrorStatus",
                  kTypeResponse,
                  EncodedStatus(9, "not ready"),
                  false,
                  "rpc error: code = FailedPrecondition desc = not ready",
                  {}},
        ReplyCase{"UnknownCode",
                  kTypeResponse,
                  EncodedStatus(99, "odd"),
                  false,
                  "rpc error: code = Code(99) desc = odd",
                  {}},
        ReplyCase{"DataMessage",
                  kTypeData,
                  EncodedResponse("reply"),
                  false,
                  "unexpected \"data\" message received: protocol error",
                  {}},
        ReplyCase{"RequestMessage",
                  kTypeRequest,
                  EncodedResponse("reply"),
                  false,
                  "unexpected \"request\" message received: protocol error",
                  {}},
        ReplyCase{"UndecodableResponse",
                  kTypeResponse,
                  "\xff",
                  false,
                  "ttrpc: cannot decode response: proto: cannot parse ttrpc.Response",
                  {{"error", "ttrpc: cannot decode response: proto: cannot parse ttrpc.Response"},
                   {"stream", "1"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The three calls start together, so which payload takes stream 1, 3 or 5 depends on thread
// timing; the map records it, and each reply echoes its own request. Replies go out as 5, 1, 3,
// yet calls[i] must still get re: plus the i-th letter of abc.
TEST_F(ClientTest, RepliesFindTheirCallsInAnyOrder) {
  std::vector<std::future<Result<std::string>>> calls;
  for (const char* payload : {"a", "b", "c"}) calls.push_back(StartCall(payload));
  std::map<uint32_t, std::string> requests;  // stream id -> payload
  for (const uint32_t stream_id : {1u, 3u, 5u}) {
    requests[stream_id] = ReadRequest(stream_id).payload();
  }
  for (const uint32_t stream_id : {5u, 1u, 3u}) {
    Respond(stream_id, EncodedResponse("re:" + requests[stream_id]));
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    const Result<std::string> reply = Finish(calls[i]);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply.value(), std::string("re:") + "abc"[i]);
  }
}

// Stream 7 was never opened, so its reply is logged with the stream field and dropped; the real
// call on stream 1 still completes.
TEST_F(ClientTest, LogsMessagesOnInactiveStreams) {
  auto call = StartCall("request");
  ReadRequest(1);
  Respond(7, EncodedResponse("stray"));
  Respond(1, EncodedResponse("reply"));
  // The reader handles messages in order, so the stray one is done by now.
  ASSERT_TRUE(Finish(call).ok());
  const std::vector<testing::LoggedEntry> entries = logger_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].message, "ttrpc: received message on inactive stream");
  EXPECT_EQ(entries[0].fields, (Fields{{"stream", "7"}}));
}

// The request's timeout_nano is positive and at most 100,000,000 ns, because time passes between
// computing the deadline and sending. The call returns no earlier than the deadline. A late reply
// on stream 1 is then logged as inactive, and the next call takes stream 3, so the timed-out id is
// not reused.
TEST_F(ClientTest, GivesUpAtTheDeadlineAndForgetsTheStream) {
  const auto timeout = std::chrono::milliseconds(100);
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  auto call = StartCall("slow", deadline);
  const proto::Request request = ReadRequest(1);
  EXPECT_GT(request.timeout_nano(), 0);
  EXPECT_LE(request.timeout_nano(), std::chrono::nanoseconds(timeout).count());

  const Result<std::string> reply = Finish(call);
  EXPECT_GE(steady_clock::now(), deadline);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "context deadline exceeded");

  Respond(1, EncodedResponse("late"));
  auto next = StartCall("next");
  ReadRequest(3);
  Respond(3, EncodedResponse("on time"));
  ASSERT_TRUE(Finish(next).ok());
  const std::vector<testing::LoggedEntry> entries = logger_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "ttrpc: received message on inactive stream");
  EXPECT_EQ(entries[0].fields, (Fields{{"stream", "1"}}));
}

// The reply is kMaxMessageSize + 1 bytes, sent in several frames. The error shows the limit as
// 4194304 and the length as 4194305. Only this call fails; the call on stream 3 succeeds, so the
// connection carries on.
TEST_F(ClientTest, FailsAnOversizedReplyAndGoesOn) {
  auto call = StartCall("request");
  ReadRequest(1);
  Respond(1, std::string(kMaxMessageSize + 1, 'o'));
  const Result<std::string> reply = Finish(call);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(),
            "ttrpc: message length 4194305 exceed maximum message size of 4194304");

  auto next = StartCall("next");
  ReadRequest(3);
  Respond(3, EncodedResponse("fine"));
  ASSERT_TRUE(Finish(next).ok());
}

// Closing the peer ends the multiplexer's input, and both pending calls fail with ttrpc: closed.
// Afterwards Call returns kClosed at once, and CallAsync returns the error without ever running
// its callback.
TEST_F(ClientTest, FailsEveryCallOnceTheConnectionEnds) {
  auto first = StartCall("one");
  ReadRequest(1);
  auto second = StartCall("two");
  ReadRequest(3);
  peer_->Close();

  for (auto* call : {&first, &second}) {
    const Result<std::string> reply = Finish(*call);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().message(), "ttrpc: closed");
  }
  const Result<std::string> later = client_->Call(kService, "Method", "", std::nullopt);
  EXPECT_EQ(later.status().code(), StatusCode::kClosed);
  EXPECT_EQ(later.status().message(), "ttrpc: closed");

  bool ran = false;
  const Status async =
      client_->CallAsync(kService, "Method", "", [&](Result<std::string>) { ran = true; });
  EXPECT_EQ(async.message(), "ttrpc: closed");
  EXPECT_FALSE(ran);
}

// Both ends use connection 2 on opposite sides of one socket pair. Both are opened before either
// multiplexer starts. An unregistered method comes back as Unimplemented naming the method.
TEST(ClientServerTest, CallsAServerThroughTwoMultiplexers) {
  testing::RecordingLogger logger;
  auto [plugin_end, runtime_end] = testing::MakeSocketPair();
  mux::Mux plugin_mux(std::move(plugin_end));
  mux::Mux runtime_mux(std::move(runtime_end));
  Client client(plugin_mux, kConn, logger);
  {
    // One worker is enough, because the calls are made one after another.
    Server server(runtime_mux, kConn, logger, /*workers=*/1);
    server.Register(kService, "Echo", [](const CallContext&, std::string_view request) {
      return CallResult{kCodeOk, {}, std::string(request)};
    });
    ASSERT_TRUE(plugin_mux.Open(kConn, &client).ok());
    ASSERT_TRUE(runtime_mux.Open(kConn, &server).ok());
    ASSERT_TRUE(server.Start().ok());
    ASSERT_TRUE(plugin_mux.Start().ok());
    ASSERT_TRUE(runtime_mux.Start().ok());

    const Result<std::string> echoed = client.Call(kService, "Echo", "hello", std::nullopt);
    ASSERT_TRUE(echoed.ok()) << echoed.status().message();
    EXPECT_EQ(echoed.value(), "hello");
    EXPECT_EQ(client.Call(kService, "Nope", "", std::nullopt).status().message(),
              "rpc error: code = Unimplemented desc = method Nope");

    // Closing the runtime side ends the socket, so the plugin side's Wait reports kEndOfInput once
    // the server scope is left.
    runtime_mux.Close();
    (void)runtime_mux.Wait();
  }
  EXPECT_EQ(plugin_mux.Wait().code(), StatusCode::kEndOfInput);
  // A clean echo, an Unimplemented reply and an orderly close log nothing.
  EXPECT_TRUE(logger.entries().empty());
}

}  // namespace
}  // namespace nri::ttrpc
