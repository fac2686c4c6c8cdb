// The benchmark's runtime: one thread on a non-blocking socket, with every
// request encoded once, so that what it measures is the peer's cost rather
// than its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nri/base/fd.h"
#include "nri/ttrpc/message_reader.h"
#include "tools/plugin_process.h"

namespace nri::bench {

struct RunFigures {
  double median_us = 0;
  double p99_us = 0;
  double calls_per_second = 0;
  double cpu_us_per_call = 0;  // the peer's, all of its threads
  long max_threads = 0;
  long wrong_replies = 0;
};

// One CreateContainer request and the reply payload it must get.
struct CallCase {
  std::string request;         // the encoded CreateContainerRequest
  std::string expected_reply;  // the encoded CreateContainerResponse
};

class LeanRuntime : private ttrpc::MessageReader::Sink {
 public:
  // Starts `binary` as a runtime starts a plugin, answers its registration
  // and configures it; gives the reason when any of that fails.
  static Result<std::unique_ptr<LeanRuntime>> Start(const std::string& binary);

  pid_t pid() const { return process_->pid(); }

  // Sends `calls` CreateContainer calls with `in_flight` outstanding; call k
  // is cases[k % cases.size()]. Every reply is checked byte for byte.
  Result<RunFigures> Run(const std::vector<CallCase>& cases, long calls, int in_flight);

 private:
  LeanRuntime() : messages_(this) {}

  // ttrpc::MessageReader::Sink
  void OnMessage(const ttrpc::MessageHeader& header, std::string_view payload) override;
  void OnOversized(const ttrpc::MessageHeader& header) override;

  // Waits until the socket has input, or room while requests wait, then
  // takes in what has arrived.
  Status AwaitReply();
  // Sends what waits in out_ as far as the socket takes it.
  Status SendPending();
  // Reads what has arrived and handles every whole reply in it.
  Status ReceiveAvailable();

  std::unique_ptr<testing::PluginProcess> process_;
  UniqueFd socket_;
  uint32_t next_stream_ = 1;
  std::string out_;  // requests not yet sent
  std::string in_;   // bytes received, not yet a whole frame
  ttrpc::MessageReader messages_;
  bool registration_answered_ = false;
  std::function<void()> on_handshake_reply_;  // a reply outside any run

  // The run under way.
  struct Pending {
    int64_t sent_ns = 0;
    const std::string* expected = nullptr;  // the whole Response payload
  };
  std::vector<Pending> pending_;  // by (stream id - first_stream_) / 2
  uint32_t first_stream_ = 0;
  std::vector<double> latencies_us_;
  long completed_ = 0;
  long wrong_ = 0;
};

}  // namespace nri::bench
