// The plugin's replies, end to end through the built binary.
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "tests/plugin_fixture.h"

namespace nri::testing {
namespace {

// The hex form of the reply that every case with a negative oom_score_adj expects, in the spaced
// byte format that `Hex` gives; the tests use `""` wherever the reply must carry nothing at all.
constexpr char kRaisedToZeroHex[] = "0a 04 32 02 22 00";

// Each test gets a plugin that has already registered and been configured, and each ends by
// closing the runtime side and expecting the process to exit.
class PluginHandlerTest : public PluginTest {
 protected:
  // `ASSERT_NO_FATAL_FAILURE` makes a failed start-up end `SetUp`, so the test body never runs
  // against a plugin that is only half started.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartConfigured()); }
  void TearDown() override { CloseAndExpectExit(); }

  // Returns the hex form so that a mismatch prints readably. A failed call records a failure and
  // yields `"<failed>"`, which equals no expected reply, so the case's own comparison fails as
  // well.
  std::string CreateContainerReply(const api::CreateContainerRequest& request) {
    Result<std::string> reply = runtime_->Call("CreateContainer", request.SerializeAsString());
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    return reply.ok() ? Hex(reply.value()) : "<failed>";
  }
};

// Starts from a request with no value and then removes the container altogether, so the plugin has
// nothing to look at and must still give an empty reply.
api::CreateContainerRequest WithoutContainer() {
  api::CreateContainerRequest request = ContainerRequest(std::nullopt);
  request.clear_container();
  return request;
}

// Keeps the container but drops its linux part, which is where the value would sit.
api::CreateContainerRequest WithoutLinux() {
  api::CreateContainerRequest request = ContainerRequest(std::nullopt);
  request.mutable_container()->clear_linux();
  return request;
}

// Clears the pod, so the cases show that the decision rests on the container's value alone.
api::CreateContainerRequest WithoutPod(int64_t adj) {
  api::CreateContainerRequest request = ContainerRequest(adj);
  request.clear_pod();
  return request;
}

// A container with much else set: none of it may change the reply or be
// copied into it.
api::CreateContainerRequest Busy(int64_t adj) {
  api::CreateContainerRequest request = ContainerRequest(adj);
  api::Container* container = request.mutable_container();
  // Ten each of environment entries, annotations and mounts, all with distinct keys, so every
  // repeated field and map holds several entries.
  for (int i = 0; i < 10; ++i) {
    container->add_env("VAR" + std::to_string(i) + "=value");
    (*container->mutable_annotations())["key" + std::to_string(i)] = "value";
    api::Mount* mount = container->add_mounts();
    mount->set_destination("/data" + std::to_string(i));
    mount->set_source("/host" + std::to_string(i));
  }
  api::LinuxContainer* linux = container->mutable_linux();
  // A memory limit of 1 << 30 bytes and a cpu set sit beside the adjusted value in the same
  // resources part, so the reply is also checked not to carry them along.
  linux->mutable_resources()->mutable_memory()->mutable_limit()->set_value(1 << 30);
  linux->mutable_resources()->mutable_cpu()->set_cpus("0-3");
  linux->set_cgroups_path("/kubepods/pod/app");
  request.mutable_pod()->mutable_linux()->set_cgroup_parent("/kubepods");
  (*request.mutable_pod()->mutable_labels())["app"] = "web";
  return request;
}

TEST_F(PluginHandlerTest, RaisesNegativeValuesToZeroAndLeavesTheRest) {
  struct Case {
    const char* name;
    api::CreateContainerRequest request;
    const char* reply;
  };
  // The edges on each side: zero and INT64_MAX are left alone. -1 and INT64_MIN are both raised,
  // so even the least int64 gets the same reply as -1.
  const Case cases[] = {
      {"no container", WithoutContainer(), ""},
      {"no linux part", WithoutLinux(), ""},
      {"no oom_score_adj", ContainerRequest(std::nullopt), ""},
      {"zero", ContainerRequest(0), ""},
      {"one", ContainerRequest(1), ""},
      {"greatest int64", ContainerRequest(INT64_MAX), ""},
      {"minus one", ContainerRequest(-1), kRaisedToZeroHex},
      {"minus 1000", ContainerRequest(-1000), kRaisedToZeroHex},
      {"least int64", ContainerRequest(INT64_MIN), kRaisedToZeroHex},
      {"no pod, negative", WithoutPod(-5), kRaisedToZeroHex},
      {"no pod, positive", WithoutPod(5), ""},
      {"busy, negative", Busy(-998), kRaisedToZeroHex},
      {"busy, positive", Busy(998), ""},
  };
  // One `EXPECT` serves every case, so `c.name` is what tells a failing case apart.
  for (const Case& c : cases) {
    EXPECT_EQ(CreateContainerReply(c.request), c.reply) << c.name;
  }
}

TEST_F(PluginHandlerTest, AnswersTheOtherMethodsWithEmptyReplies) {
  // `more` holds a container with a negative value but is sent after the loop, because its reply
  // is the only one that is not empty.
  api::SynchronizeRequest more;
  more.set_more(true);
  *more.add_containers() = ContainerRequest(-5).container();
  api::StateChangeEvent event;
  event.set_event(api::START_CONTAINER);
  // An empty payload parses as an all-default protobuf request. `UpdateContainer` and
  // `StopContainer` carry a negative value and still get empty replies, so only `CreateContainer`
  // adjusts anything.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"Shutdown", ""},
      {"UpdateContainer", ContainerRequest(-5).SerializeAsString()},
      {"StopContainer", ContainerRequest(-5).SerializeAsString()},
      {"UpdatePodSandbox", ""},
      {"StateChange", event.SerializeAsString()},
      {"ValidateContainerAdjustment", ""},
      {"Synchronize", ""},
  };
  for (const auto& [method, request] : calls) {
    Result<std::string> reply = runtime_->Call(method, request);
    // `ASSERT` stops at the first method that fails, since its reply would have no value to
    // compare.
    ASSERT_TRUE(reply.ok()) << method << ": " << reply.status().message();
    EXPECT_EQ(Hex(reply.value()), "") << method;
  }
  // Synchronize copies `more` and asks for no updates.
  Result<std::string> reply = runtime_->Call("Synchronize", more.SerializeAsString());
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(Hex(reply.value()), "10 01");
  // Every Configure gets the subscription: container creation alone.
  auto configure = runtime_->Configure("again", "2.0");
  ASSERT_TRUE(configure.ok());
  EXPECT_EQ(Hex(configure->SerializeAsString()), "10 08");
}

TEST_F(PluginHandlerTest, RefusesWhatItDoesNotServe) {
  struct Case {
    const char* service;
    const char* method;
    std::string payload;
    const char* error;
  };
  // `ContainerRequest` puts `"pod-0"` in the message; the five bytes that replace it keep the
  // length the same, so every length prefix still holds and only the string's UTF-8 check can fail
  // the parse.
  std::string invalid_utf8 = ContainerRequest(-1).SerializeAsString();
  invalid_utf8.replace(invalid_utf8.find("pod-0"), 5, "p\xff\xfe-0");
  // Method names are matched exactly: `"createcontainer"` is refused. A valid method under the
  // Runtime service is refused by its service name. A lone byte that is not a valid message, and a
  // well-formed message with bad UTF-8, both give the same parse error.
  const Case cases[] = {
      {"nri.pkg.api.v1alpha1.Plugin", "Unknown", "",
       "rpc error: code = Unimplemented desc = method Unknown"},
      {"nri.pkg.api.v1alpha1.Plugin", "createcontainer", "",
       "rpc error: code = Unimplemented desc = method createcontainer"},
      {"nri.pkg.api.v1alpha1.Runtime", "CreateContainer", "",
       "rpc error: code = Unimplemented desc = service nri.pkg.api.v1alpha1.Runtime"},
      {"nri.pkg.api.v1alpha1.Plugin", "CreateContainer", "\xff",
       "rpc error: code = Internal desc = ttrpc: error unmarshalling payload: proto: cannot "
       "parse nri.pkg.api.v1alpha1.CreateContainerRequest"},
      {"nri.pkg.api.v1alpha1.Plugin", "CreateContainer", invalid_utf8,
       "rpc error: code = Internal desc = ttrpc: error unmarshalling payload: proto: cannot "
       "parse nri.pkg.api.v1alpha1.CreateContainerRequest"},
  };
  for (const Case& c : cases) {
    // Goes through `plugin_client` directly so the service name can be chosen per case.
    Result<std::string> reply =
        runtime_->plugin_client().Call(c.service, c.method, c.payload, std::nullopt);
    ASSERT_FALSE(reply.ok()) << c.method;
    EXPECT_EQ(reply.status().message(), c.error);
  }
  // Refusals are silent, and so is the protobuf library: nothing but the
  // lines of every run.
  CloseAndExpectExit();
  EXPECT_EQ(Lines(),
            Concat(StartLines("10-kuv"),
                   {"level=info msg=\"Configuring plugin 10-kuv for runtime test-runtime/1.0...\"",
                    "level=info msg=\"Started plugin 10-kuv...\"",
                    "level=info msg=\"ttrpc server closed 10-kuv : ttrpc: server closed\"",
                    "FATAL run: ttrpc: server closed"}));
}

TEST_F(PluginHandlerTest, PipelinedCallsEachGetTheirOwnReply) {
  // All 500 calls are sent before any reply is awaited, so many are in flight at once.
  constexpr int kCalls = 500;
  std::mutex mutex;
  std::condition_variable done_cv;
  int done = 0;
  std::vector<std::string> replies(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // An even `i` gives `-i - 1`, which is always negative (0 gives -1, 2 gives -3); an odd `i`
    // gives `i`, which is positive. The expected replies therefore alternate, and a reply
    // delivered to the wrong call shows up at its index.
    const int64_t adj = (i % 2 == 0) ? -i - 1 : i;
    const std::string request = ContainerRequest(adj).SerializeAsString();
    Status sent = runtime_->plugin_client().CallAsync(
        "nri.pkg.api.v1alpha1.Plugin", "CreateContainer", request,
        [&, i](Result<std::string> reply) {
          std::lock_guard lock(mutex);
          replies[i] = reply.ok() ? Hex(reply.value()) : reply.status().message();
          ++done;
          done_cv.notify_all();
        });
    ASSERT_TRUE(sent.ok()) << sent.message();
  }
  std::unique_lock lock(mutex);
  // The predicate rechecks `done` under the lock, so notifications sent before the wait began are
  // not missed.
  ASSERT_TRUE(done_cv.wait_for(lock, kExitTimeout, [&] { return done == kCalls; }));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(replies[i], i % 2 == 0 ? kRaisedToZeroHex : "") << "call " << i;
  }
}

}  // namespace
}  // namespace nri::testing
