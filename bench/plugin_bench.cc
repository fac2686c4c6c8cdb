// Measures the plugin against the floor peer: round-trip latency, calls per
// second, resident memory and threads, over pipelined CreateContainer calls
// whose replies are all checked byte for byte.
//
//   nri-bench PLUGIN FLOOR_PEER [CALLS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/plugin_process.h"
#include "tools/recording_logger.h"
#include "tools/test_runtime.h"

namespace {

using nri::testing::api::CreateContainerRequest;
using Clock = std::chrono::steady_clock;

constexpr char kPluginService[] = "nri.pkg.api.v1alpha1.Plugin";

struct ProcessFigures {
  long rss_kib = 0;
  long peak_rss_kib = 0;
  long threads = 0;
};

ProcessFigures ReadProc(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> figures.rss_kib;
    if (key == "VmHWM:") status >> figures.peak_rss_kib;
    if (key == "Threads:") status >> figures.threads;
  }
  return figures;
}

CreateContainerRequest MinimalContainer(int64_t adj) {
  return nri::testing::ContainerRequest(adj);
}

// About what a runtime sends for an ordinary pod's container.
CreateContainerRequest RealisticContainer(int64_t adj) {
  CreateContainerRequest request = nri::testing::ContainerRequest(adj);
  auto* pod = request.mutable_pod();
  pod->set_uid("6f1c2d8e-3b4a-4c5d-9e8f-0a1b2c3d4e5f");
  pod->set_namespace_("production");
  (*pod->mutable_labels())["app.kubernetes.io/name"] = "checkout";
  pod->mutable_linux()->set_cgroup_parent("/kubepods.slice/kubepods-burstable.slice");
  auto* container = request.mutable_container();
  for (int i = 0; i < 40; ++i) {
    container->add_env("SERVICE_" + std::to_string(i) + "_ENDPOINT=http://service-" +
                       std::to_string(i) + ".production.svc.cluster.local:8080");
  }
  for (int i = 0; i < 20; ++i) {
    auto* mount = container->add_mounts();
    mount->set_destination("/var/lib/app/volume-" + std::to_string(i));
    mount->set_type("bind");
    mount->set_source("/var/lib/kubelet/pods/6f1c2d8e/volumes/kubernetes.io~configmap/volume-" +
                      std::to_string(i));
    mount->add_options("rbind");
    mount->add_options("ro");
  }
  for (int i = 0; i < 20; ++i) {
    (*container->mutable_annotations())["io.kubernetes.annotation/" + std::to_string(i)] =
        "value-" + std::to_string(i);
  }
  container->add_args("/usr/local/bin/checkout");
  container->add_args("--port=8080");
  auto* linux = container->mutable_linux();
  auto* resources = linux->mutable_resources();
  resources->mutable_memory()->mutable_limit()->set_value(512 << 20);
  resources->mutable_cpu()->mutable_shares()->set_value(512);
  resources->mutable_cpu()->mutable_quota()->set_value(50000);
  resources->mutable_cpu()->mutable_period()->set_value(100000);
  resources->mutable_cpu()->set_cpus("0-3");
  resources->mutable_pids()->set_limit(4096);
  linux->set_cgroups_path("/kubepods.slice/kubepods-burstable.slice/cri-containerd-abc.scope");
  auto* ns = linux->add_namespaces();
  ns->set_type("network");
  ns->set_path("/var/run/netns/cni-1234");
  return request;
}

struct RunFigures {
  double median_us = 0;
  double p99_us = 0;
  double calls_per_second = 0;
  long max_threads = 0;
  long wrong_replies = 0;
};

// Starts `binary` as the plugin, registers and configures it, then sends
// `calls` CreateContainer calls with `in_flight` outstanding. Call k asks
// for a negative value when k is even, a positive one when it is odd.
class Session {
 public:
  explicit Session(const std::string& binary) {
    nri::testing::SpawnOptions options;
    options.path = binary;
    options.stderr_fd = open_devnull();
    auto spawned = nri::testing::PluginProcess::Spawn(options);
    if (!spawned.ok()) Die(spawned.status().message());
    process_ = std::move(spawned.value());
    runtime_ = std::make_unique<nri::testing::TestRuntime>(
        std::move(process_->socket()), nri::testing::Registration::kAccept, log_);
    if (!runtime_->WaitRegistered(std::chrono::seconds(10)).ok()) Die("no registration");
    if (!runtime_->Configure("bench", "1.0").ok()) Die("no Configure reply");
  }

  pid_t pid() const { return process_->pid(); }

  RunFigures Run(CreateContainerRequest (*make)(int64_t), long calls, int in_flight) {
    const std::string negative = make(-998).SerializeAsString();
    const std::string positive = make(998).SerializeAsString();
    const std::string raised("\x0a\x04\x32\x02\x22\x00", 6);

    std::vector<double> latencies(static_cast<size_t>(calls));
    std::mutex mutex;
    std::condition_variable slot_cv;
    int outstanding = 0;
    long completed = 0;
    long wrong = 0;
    long max_threads = 0;
    const auto start = Clock::now();
    for (long k = 0; k < calls; ++k) {
      {
        std::unique_lock lock(mutex);
        slot_cv.wait(lock, [&] { return outstanding < in_flight; });
        ++outstanding;
      }
      const bool lower = k % 2 == 0;
      const auto sent = Clock::now();
      nri::Status status = runtime_->plugin_client().CallAsync(
          kPluginService, "CreateContainer", lower ? negative : positive,
          [&, k, lower, sent](nri::Result<std::string> reply) {
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            latencies[static_cast<size_t>(k)] =
                std::chrono::duration<double, std::micro>(now - sent).count();
            if (!reply.ok() || reply.value() != (lower ? raised : std::string())) ++wrong;
            --outstanding;
            ++completed;
            slot_cv.notify_one();
          });
      if (!status.ok()) Die(status.message());
      if (k % 4096 == 0) max_threads = std::max(max_threads, ReadProc(pid()).threads);
    }
    {
      std::unique_lock lock(mutex);
      slot_cv.wait(lock, [&] { return completed == calls; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    RunFigures figures;
    figures.median_us = latencies[latencies.size() / 2];
    figures.p99_us = latencies[latencies.size() * 99 / 100];
    figures.calls_per_second = static_cast<double>(calls) / seconds;
    figures.max_threads = max_threads;
    figures.wrong_replies = wrong;
    return figures;
  }

 private:
  static int open_devnull() {
    static const int fd = [] {
      FILE* file = std::fopen("/dev/null", "w");
      return file ? fileno(file) : 2;
    }();
    return fd;
  }
  [[noreturn]] static void Die(const std::string& why) {
    std::fprintf(stderr, "nri-bench: %s\n", why.c_str());
    std::exit(1);
  }

  nri::testing::RecordingLogger log_;
  std::unique_ptr<nri::testing::PluginProcess> process_;
  std::unique_ptr<nri::testing::TestRuntime> runtime_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nri-bench PLUGIN FLOOR_PEER [CALLS]\n");
    return 2;
  }
  const std::string plugin_binary = argv[1];
  const std::string floor_binary = argv[2];
  const long calls = argc > 3 ? std::atol(argv[3]) : 100000;

  struct Kind {
    const char* name;
    CreateContainerRequest (*make)(int64_t);
  };
  const Kind kinds[] = {{"minimal", MinimalContainer}, {"realistic", RealisticContainer}};
  const int widths[] = {1, 64};

  std::printf("request sizes: minimal %zu bytes, realistic %zu bytes; %ld calls per run\n\n",
              MinimalContainer(-1).ByteSizeLong(), RealisticContainer(-1).ByteSizeLong(), calls);
  std::printf("| container | in flight | plugin median µs | floor median µs | ratio | plugin p99 µs |"
              " floor p99 µs | plugin calls/s | floor calls/s | ratio | plugin threads |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");

  Session plugin(plugin_binary);
  const ProcessFigures idle = ReadProc(plugin.pid());
  Session floor(floor_binary);
  long wrong = 0;
  bool met = true;
  for (const Kind& kind : kinds) {
    for (int width : widths) {
      const RunFigures p = plugin.Run(kind.make, calls, width);
      const RunFigures f = floor.Run(kind.make, calls, width);
      wrong += p.wrong_replies + f.wrong_replies;
      const double latency_ratio = p.median_us / f.median_us;
      const double rate_ratio = p.calls_per_second / f.calls_per_second;
      if (width == 1 && latency_ratio > 1.3) met = false;
      if (width == 64 && rate_ratio < 0.7) met = false;
      std::printf("| %s | %d | %.1f | %.1f | %.2f | %.1f | %.1f | %.0f | %.0f | %.2f | %ld |\n",
                  kind.name, width, p.median_us, f.median_us, latency_ratio, p.p99_us, f.p99_us,
                  p.calls_per_second, f.calls_per_second, rate_ratio, p.max_threads);
      std::fflush(stdout);
    }
  }
  const ProcessFigures after = ReadProc(plugin.pid());
  // A burst far wider than the runtime would ever send, to show that the
  // thread count does not follow the calls in flight.
  const RunFigures wide = plugin.Run(RealisticContainer, calls, 1000);
  wrong += wide.wrong_replies;
  const ProcessFigures after_wide = ReadProc(plugin.pid());
  std::printf("\nplugin memory: idle after start-up %ld KiB resident; after the runs at 1 and 64 "
              "in flight %ld KiB resident, peak %ld KiB; peak after 1,000 in flight %ld KiB\n",
              idle.rss_kib, after.rss_kib, after.peak_rss_kib, after_wide.peak_rss_kib);
  std::printf("plugin threads: %ld idle, at most %ld with 1,000 calls in flight\n", idle.threads,
              wide.max_threads);
  std::printf("wrong or missing replies: %ld\n", wrong);
  const bool memory_met = idle.rss_kib <= 2048 && after.peak_rss_kib <= 4096;
  std::printf("targets: latency and throughput %s; memory %s\n", met ? "met" : "missed",
              memory_met ? "met" : "missed");
  return wrong == 0 ? 0 : 1;
}
