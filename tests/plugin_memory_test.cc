// The plugin's resident memory after bursts: whatever a burst took goes
// back soon after it ends. End to end through the built binary.
#include <sys/types.h>

#include <thread>

#include "tests/plugin_fixture.h"

namespace nri::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// How long after a burst its memory may still be held, and how much.
constexpr auto kSettleTime = std::chrono::seconds(2);
constexpr long kSettledKib = 1024;

class MemoryTest : public PluginTest {
 protected:
  void SetUp() override {
    // Sanitizers keep freed memory in quarantine, which is not the
    // plugin's own: the figures are the plain build's.
    if (kSanitized) GTEST_SKIP() << "resident memory is measured on the plain build";
    ASSERT_NO_FATAL_FAILURE(StartConfigured());
    // Idle as after any first call, whose code then is resident too.
    ASSERT_TRUE(runtime_->CreateContainer(ContainerRequest(-1)).ok());
    idle_kib_ = Resident();
  }
  void TearDown() override {
    if (!kSanitized) CloseAndExpectExit();
  }

  long Resident() const { return ProcStatusNumber(plugin_->pid(), "VmRSS:"); }

  // The resident figure once it is back within kSettledKib of idle, or as
  // it is kSettleTime after the burst's last reply.
  long SettledResident() const {
    const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    long resident = Resident();
    while (resident > idle_kib_ + kSettledKib && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      resident = Resident();
    }
    return resident;
  }

  long idle_kib_ = 0;
};

TEST_F(MemoryTest, GivesBackWhatABusyNodesStartUpTook) {
  // About what a node of 11,000 containers sends at start-up: 4 MiB.
  api::SynchronizeRequest synchronize;
  for (int i = 0; i < 11000; ++i) {
    api::Container* container = synchronize.add_containers();
    *container = ContainerRequest(i % 7 - 3).container();
    container->set_id("0123456789abcdef0123456789abcdef0123456789abcdef" + std::to_string(i));
    for (int e = 0; e < 8; ++e) container->add_env("VARIABLE_" + std::to_string(e) + "=value");
    container->add_mounts()->set_destination("/var/run/secrets/kubernetes.io/serviceaccount");
    container->mutable_linux()->set_cgroups_path("/kubepods.slice/pod-" + std::to_string(i));
  }
  ASSERT_GT(synchronize.ByteSizeLong(), 3u * 1024 * 1024);
  ASSERT_LT(synchronize.ByteSizeLong(), 4u * 1024 * 1024);
  ASSERT_TRUE(runtime_->Call("Synchronize", synchronize.SerializeAsString()).ok());
  // 500 large creations, all at once.
  EXPECT_EQ(CreateContainerBurst(
                {{RealisticContainerRequest(-3).SerializeAsString(), std::string(kRaisedToZero)}},
                500, 500),
            0);
  EXPECT_LE(SettledResident(), idle_kib_ + kSettledKib) << "KiB, idle at " << idle_kib_;
}

TEST_F(MemoryTest, GivesBackWhatARequestOfManyRecordsTook) {
  // About 4 MiB on the wire, and two million records once decoded.
  api::CreateContainerRequest request = ContainerRequest(-1);
  for (int i = 0; i < 2'000'000; ++i) request.mutable_container()->add_mounts();
  auto reply = runtime_->Call("CreateContainer", request.SerializeAsString());
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply.value(), kRaisedToZero);
  RecordProperty("peak_kib", std::to_string(ProcStatusNumber(plugin_->pid(), "VmHWM:")));
  EXPECT_LE(SettledResident(), idle_kib_ + kSettledKib) << "KiB, idle at " << idle_kib_;
}

}  // namespace
}  // namespace nri::testing
