// Measures the plugin against the floor peer: round-trip latency, calls per
// second, CPU time per call, resident memory and threads, over pipelined
// CreateContainer calls whose replies are all checked byte for byte.
//
//   nri-bench PLUGIN FLOOR_PEER [CALLS]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/lean_runtime.h"
#include "tools/plugin_process.h"
#include "tools/test_runtime.h"

namespace {

using nri::bench::CallCase;
using nri::bench::LeanRuntime;
using nri::bench::RunFigures;
using nri::testing::api::CreateContainerRequest;
using nri::testing::ProcStatusNumber;
using nri::testing::RealisticContainerRequest;

// Wraps the helper to the shape Kind::make and Cases take, the same as RealisticContainerRequest.
CreateContainerRequest MinimalContainer(int64_t adj) {
  return nri::testing::ContainerRequest(adj);
}

// Call k asks for a negative value when k is even, a positive one when odd.
std::vector<CallCase> Cases(CreateContainerRequest (*make)(int64_t)) {
  // The first expected reply is the same six bytes the fuzzer names kRaiseToZero; the positive
  // case expects an empty payload. This order matches the floor peer, which picks its reply by the
  // call's parity, not its content.
  return {{make(-998).SerializeAsString(), std::string("\x0a\x04\x32\x02\x22\x00", 6)},
          {make(998).SerializeAsString(), ""}};
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "nri-bench: %s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<LeanRuntime> StartPeer(const std::string& binary) {
  auto runtime = LeanRuntime::Start(binary);
  // Any failure to spawn, register or configure ends the benchmark with the peer's path and the
  // reason.
  if (!runtime.ok()) Die(binary + ": " + runtime.status().message());
  return std::move(runtime.value());
}

RunFigures Run(LeanRuntime& runtime, const std::vector<CallCase>& cases, long calls, int width) {
  auto figures = runtime.Run(cases, calls, width);
  if (!figures.ok()) Die(figures.status().message());
  return figures.value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nri-bench PLUGIN FLOOR_PEER [CALLS]\n");
    return 2;
  }
  const std::string plugin_binary = argv[1];
  const std::string floor_binary = argv[2];
  // Even, so that each run starts where the floor expects a negative value.
  long calls = argc > 3 ? std::atol(argv[3]) : 100000;
  // An odd count such as 100001 becomes 100002; with 3 calls the next run's first call would be
  // the floor's call 3, which it answers as positive.
  calls += calls % 2;

  struct Kind {
    const char* name;
    CreateContainerRequest (*make)(int64_t);
  };
  const Kind kinds[] = {{"minimal", MinimalContainer}, {"realistic", RealisticContainerRequest}};
  // Width 1 measures round-trip latency and width 64 throughput, which is how the targets below
  // read them.
  const int widths[] = {1, 64};

  std::printf("request sizes: minimal %zu bytes, realistic %zu bytes; %ld calls per run\n\n",
              MinimalContainer(-1).ByteSizeLong(), RealisticContainerRequest(-1).ByteSizeLong(),
              calls);
  std::printf("| container | in flight | plugin median µs | floor median µs | ratio | plugin p99 µs |"
              " floor p99 µs | plugin calls/s | floor calls/s | ratio | plugin CPU µs/call |"
              " floor CPU µs/call | ratio | plugin threads |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");

  // Idle figures are read right after the handshake, before any CreateContainer call.
  std::unique_ptr<LeanRuntime> plugin = StartPeer(plugin_binary);
  const long idle_kib = ProcStatusNumber(plugin->pid(), "VmRSS:");
  const long address_space_kib = ProcStatusNumber(plugin->pid(), "VmSize:");
  const long idle_threads = ProcStatusNumber(plugin->pid(), "Threads:");
  // A single call, so the next reading shows what the first call adds to resident memory; its
  // wrong replies count toward the exit status.
  long wrong = Run(*plugin, Cases(MinimalContainer), 1, 1).wrong_replies;
  const long one_call_kib = ProcStatusNumber(plugin->pid(), "VmRSS:");
  std::unique_ptr<LeanRuntime> floor = StartPeer(floor_binary);
  bool met = true;
  for (const Kind& kind : kinds) {
    for (int width : widths) {
      // Plugin and floor run back to back with the same cases and width, so each row compares like
      // with like.
      const RunFigures p = Run(*plugin, Cases(kind.make), calls, width);
      const RunFigures f = Run(*floor, Cases(kind.make), calls, width);
      wrong += p.wrong_replies + f.wrong_replies;
      // Latency and CPU ratios above 1, and a rate ratio below 1, mean the plugin is slower; e.g.
      // medians of 13 µs and 10 µs give 1.30, exactly at the limit.
      const double latency_ratio = p.median_us / f.median_us;
      const double rate_ratio = p.calls_per_second / f.calls_per_second;
      const double cpu_ratio = p.cpu_us_per_call / f.cpu_us_per_call;
      // Only the minimal container is held to targets; realistic rows are printed for comparison.
      if (kind.make == MinimalContainer) {
        if (width == 1 && latency_ratio > 1.3) met = false;
        if (width == 64 && rate_ratio < 0.7) met = false;
        if (cpu_ratio > 1.5) met = false;
      }
      std::printf("| %s | %d | %.1f | %.1f | %.2f | %.1f | %.1f | %.0f | %.0f | %.2f | %.1f | %.1f |"
                  " %.2f | %ld |\n",
                  kind.name, width, p.median_us, f.median_us, latency_ratio, p.p99_us, f.p99_us,
                  p.calls_per_second, f.calls_per_second, rate_ratio, p.cpu_us_per_call,
                  f.cpu_us_per_call, cpu_ratio, p.max_threads);
      // Flushed so each row shows as soon as its pair of runs ends.
      std::fflush(stdout);
    }
  }
  const long after_kib = ProcStatusNumber(plugin->pid(), "VmRSS:");
  // VmHWM is the peak resident set since start, so this covers every run so far but not the wide
  // one below.
  const long peak_kib = ProcStatusNumber(plugin->pid(), "VmHWM:");
  // A burst far wider than the runtime would ever send, to show that the
  // thread count does not follow the calls in flight.
  const RunFigures wide = Run(*plugin, Cases(RealisticContainerRequest), calls, 1000);
  wrong += wide.wrong_replies;
  const long wide_peak_kib = ProcStatusNumber(plugin->pid(), "VmHWM:");
  std::printf("\nplugin memory: %ld KiB resident idle after start-up (%ld KiB of address "
              "space), %ld KiB after one call; after the runs at 1 and 64 in flight %ld KiB "
              "resident, peak %ld KiB; peak after 1,000 in flight %ld KiB\n",
              idle_kib, address_space_kib, one_call_kib, after_kib, peak_kib, wide_peak_kib);
  std::printf("plugin threads: %ld idle, at most %ld with 1,000 calls in flight\n", idle_threads,
              wide.max_threads);
  std::printf("wrong or missing replies: %ld\n", wrong);
  // In KiB: at most 2 MiB resident after one call and 4 MiB at peak through the 1 and 64 runs; the
  // wide run's peak is reported but not checked.
  const bool memory_met = one_call_kib <= 2048 && peak_kib <= 4096;
  std::printf("targets (minimal container): latency, throughput and CPU %s; memory %s\n",
              met ? "met" : "missed", memory_met ? "met" : "missed");
  // Only wrong or missing replies fail the exit status; missed targets are printed but still exit
  // 0.
  return wrong == 0 ? 0 : 1;
}
