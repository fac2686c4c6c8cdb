// Plays the runtime's side of NRI against a plugin process, for tests, the
// benchmark and people trying the plugin without a cluster.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nri/base/status.h"
#include "nri/log/logger.h"
#include "nri/mux/mux.h"
#include "nri/proto/nri.pb.h"
#include "nri/ttrpc/client.h"
#include "nri/ttrpc/message_reader.h"
#include "tools/plugin_process.h"

namespace nri::testing {

namespace api = ::nri::pkg::api::v1alpha1;

// How the runtime answers the plugin's RegisterPlugin call.
enum class Registration {
  kAccept,  // an empty reply
  kRefuse,  // an error status, "plugin registration refused"
  kHold,    // no reply until ReleaseRegistration() or the connection's end
};

// The runtime's side of the Runtime service, RegisterPlugin alone, is
// served on the multiplexer's reader thread, and a registration counts as
// done only once its reply is on the wire: what the test sends next always
// reaches the plugin after that reply, as with a real runtime.
class TestRuntime : private mux::Receiver, private ttrpc::MessageReader::Sink {
 public:
  // Speaks NRI over `socket`, a connected stream socket to the plugin.
  // `logger` gets the ttrpc layer's lines and must outlive the runtime.
  TestRuntime(UniqueFd socket, Registration registration, log::Logger& logger);
  // Closes the connection.
  ~TestRuntime();

  // The plugin's RegisterPlugin request, once it has come within `timeout`
  // and, unless held, been answered.
  Result<api::RegisterPluginRequest> WaitRegistered(std::chrono::milliseconds timeout);

  Result<api::ConfigureResponse> Configure(const std::string& runtime_name,
                                           const std::string& runtime_version);
  Result<api::SynchronizeResponse> Synchronize(bool more);
  Result<api::CreateContainerResponse> CreateContainer(const api::CreateContainerRequest& request);
  Status Shutdown();

  // Any call of the Plugin service, with the reply's bytes as they came.
  Result<std::string> Call(const std::string& method, const std::string& request);

  // For pipelined calls.
  ttrpc::Client& plugin_client() { return client_; }

  // Lets a held registration call have its empty reply.
  void ReleaseRegistration();

  // Cuts the connection.
  void Close();

 private:
  // mux::Receiver, for the plugin's calls.
  void OnPayload(std::string_view payload) override { runtime_reader_.Feed(payload); }
  void OnClose(const Status&) override {}
  // ttrpc::MessageReader::Sink
  void OnMessage(const ttrpc::MessageHeader& header, std::string_view payload) override;
  void OnOversized(const ttrpc::MessageHeader&) override {}

  // Answers the registration on `stream_id` as `registration_` says.
  void Answer(uint32_t stream_id);

  mux::Mux mux_;
  Status started_;  // whether the multiplexer's reader started
  ttrpc::MessageReader runtime_reader_;
  ttrpc::Client client_;
  const Registration registration_;

  std::mutex mutex_;
  std::condition_variable registered_cv_;
  std::optional<api::RegisterPluginRequest> registered_;  // guarded by mutex_
  bool answered_ = false;                                 // guarded by mutex_
  std::optional<uint32_t> held_stream_;                   // guarded by mutex_
};

// A container whose Linux part asks for `oom_score_adj`, or has none.
api::CreateContainerRequest ContainerRequest(std::optional<int64_t> oom_score_adj);

// About what a runtime sends for an ordinary pod's container (40
// environment entries, 20 mounts, 20 annotations, resources set), asking
// for `oom_score_adj`.
api::CreateContainerRequest RealisticContainerRequest(int64_t oom_score_adj);

// Bytes as two-digit hexadecimal numbers separated by blanks.
std::string Hex(const std::string& bytes);

}  // namespace nri::testing
