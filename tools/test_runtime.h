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
#include "nri/ttrpc/server.h"
#include "tools/plugin_process.h"

namespace nri::testing {

namespace api = ::nri::pkg::api::v1alpha1;

// How the runtime answers the plugin's RegisterPlugin call.
enum class Registration {
  kAccept,  // an empty reply
  kRefuse,  // an error status, "plugin registration refused"
  kHold,    // no reply until ReleaseRegistration() or the connection's end
};

class TestRuntime {
 public:
  // Speaks NRI over `socket`, a connected stream socket to the plugin.
  // `logger` gets the ttrpc layer's lines and must outlive the runtime.
  TestRuntime(UniqueFd socket, Registration registration, log::Logger& logger);
  // Closes the connection.
  ~TestRuntime();

  // The plugin's RegisterPlugin request, once it has come within `timeout`.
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
  // The Runtime service's side of the connection; only RegisterPlugin.
  void OnRegister(const api::RegisterPluginRequest& request);

  mux::Mux mux_;
  ttrpc::Server server_;
  ttrpc::Client client_;
  const Registration registration_;

  std::mutex mutex_;
  std::condition_variable registered_cv_;
  std::optional<api::RegisterPluginRequest> registered_;  // guarded by mutex_
  bool released_ = false;                                 // guarded by mutex_
  bool closing_ = false;                                  // guarded by mutex_
};

// A container whose Linux part asks for `oom_score_adj`, or has none.
api::CreateContainerRequest ContainerRequest(std::optional<int64_t> oom_score_adj);

// Bytes as two-digit hexadecimal numbers separated by blanks.
std::string Hex(const std::string& bytes);

}  // namespace nri::testing
