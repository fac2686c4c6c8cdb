/*
 * Plays the runtime over a multiplexed socket with two connections. The Plugin service connection
 * is served by a ttrpc client, which the typed wrappers use: each one serializes a request, calls
 * Call and parses the reply with Decode. The Runtime service connection delivers the plugin's
 * bytes to this object. It feeds them to a MessageReader, which calls OnMessage back. OnMessage
 * records RegisterPlugin, then answers it or holds it, and WaitRegistered blocks on a condition
 * variable until that happens. Free helpers build container requests and print bytes in hex.
 */
#include "tools/test_runtime.h"

#include <cstdio>

#include "nri/mux/frame.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/ttrpc/message.h"
#include "nri/ttrpc/status_code.h"
#include "nri/stub/plugin_service.h"

namespace nri::testing {
namespace {

// A failed call passes its status through unchanged; a reply that does not parse becomes a Failed
// status naming the expected message type.
template <typename Resp>
Result<Resp> Decode(Result<std::string> bytes) {
  if (!bytes.ok()) return bytes.status();
  Resp reply;
  if (!reply.ParseFromString(bytes.value())) {
    return Status::Failed("failed to decode " + reply.GetTypeName());
  }
  return reply;
}

}  // namespace

// Both connections are opened before Start, and their results are ignored. A failed Start is not
// thrown but kept in started_, which WaitRegistered reports.
TestRuntime::TestRuntime(UniqueFd socket, Registration registration, log::Logger& logger)
    : mux_(std::move(socket)),
      runtime_reader_(this),
      client_(mux_, mux::kPluginServiceConn, logger),
      registration_(registration) {
  (void)mux_.Open(mux::kPluginServiceConn, &client_);
  (void)mux_.Open(mux::kRuntimeServiceConn, this);
  started_ = mux_.Start();
}

// Waiting for the multiplexer after closing matters because mux_ is declared first and so
// destroyed last. Until the wait returns, its reader thread may still call into client_,
// runtime_reader_ or mutex_, which are destroyed before it.
TestRuntime::~TestRuntime() {
  Close();
  (void)mux_.Wait();
}

void TestRuntime::Close() { mux_.Close(); }

// Runs on the multiplexer's reader thread. Anything that is not a well-formed RegisterPlugin
// request is dropped with no reply.
void TestRuntime::OnMessage(const ttrpc::MessageHeader& header, std::string_view payload) {
  ::ttrpc::Request request;
  api::RegisterPluginRequest registration;
  if (header.type != ttrpc::kTypeRequest ||
      !request.ParseFromArray(payload.data(), static_cast<int>(payload.size())) ||
      request.service() != stub::kRuntimeService || request.method() != "RegisterPlugin" ||
      !registration.ParseFromString(request.payload())) {
    return;  // the plugin makes no other call
  }
  {
    std::lock_guard lock(mutex_);
    // A second registration replaces the first one recorded.
    registered_ = registration;
    if (registration_ == Registration::kHold) {
      // The stream id is kept for ReleaseRegistration, and waiters wake without answered_ being
      // set.
      held_stream_ = header.stream_id;
      registered_cv_.notify_all();
      return;
    }
  }
  // This is called outside the lock because Answer takes mutex_ itself, and std::mutex is not
  // recursive.
  Answer(header.stream_id);
}

// kAccept and kHold both send a Response with no status; only kRefuse sets one.
void TestRuntime::Answer(uint32_t stream_id) {
  ::ttrpc::Response response;
  if (registration_ == Registration::kRefuse) {
    response.mutable_status()->set_code(ttrpc::kCodeUnknown);
    response.mutable_status()->set_message("plugin registration refused");
  }
  (void)mux_.Write(mux::kRuntimeServiceConn,
                   ttrpc::EncodeMessage(stream_id, ttrpc::kTypeResponse,
                                        response.SerializeAsString()));
  // answered_ is set only after Write returns, so WaitRegistered cannot return before the reply
  // has been handed to the multiplexer. Write's own result is ignored.
  std::lock_guard lock(mutex_);
  answered_ = true;
  registered_cv_.notify_all();
}

void TestRuntime::ReleaseRegistration() {
  std::optional<uint32_t> held;
  {
    std::lock_guard lock(mutex_);
    // Swapping takes the held id and clears it in one step. A second call, or a call when nothing
    // is held, answers nothing.
    held.swap(held_stream_);
  }
  if (held) Answer(*held);
}

Result<api::RegisterPluginRequest> TestRuntime::WaitRegistered(std::chrono::milliseconds timeout) {
  // Returns at once instead of waiting out the timeout for a reader that never started.
  if (!started_.ok()) return started_;
  std::unique_lock lock(mutex_);
  // With kHold, a recorded request is enough. Otherwise the reply must have been written. A
  // refused registration also sets answered_, so it is returned here as a success.
  if (!registered_cv_.wait_for(lock, timeout, [this] {
        return answered_ || (registered_ && registration_ == Registration::kHold);
      })) {
    return Status::Failed("the plugin did not register");
  }
  return *registered_;
}

// Returns the reply's raw bytes; decoding is left to the caller.
Result<std::string> TestRuntime::Call(const std::string& method, const std::string& request) {
  return client_.Call(stub::kPluginService, method, request, std::nullopt);
}

Result<api::ConfigureResponse> TestRuntime::Configure(const std::string& runtime_name,
                                                      const std::string& runtime_version) {
  api::ConfigureRequest request;
  request.set_runtime_name(runtime_name);
  request.set_runtime_version(runtime_version);
  return Decode<api::ConfigureResponse>(Call("Configure", request.SerializeAsString()));
}

Result<api::SynchronizeResponse> TestRuntime::Synchronize(bool more) {
  api::SynchronizeRequest request;
  request.set_more(more);
  return Decode<api::SynchronizeResponse>(Call("Synchronize", request.SerializeAsString()));
}

Result<api::CreateContainerResponse> TestRuntime::CreateContainer(
    const api::CreateContainerRequest& request) {
  return Decode<api::CreateContainerResponse>(
      Call("CreateContainer", request.SerializeAsString()));
}

// The reply's body is discarded; only whether the call succeeded counts.
Status TestRuntime::Shutdown() {
  Result<std::string> reply = Call("Shutdown", api::Empty().SerializeAsString());
  return reply.ok() ? Status::Ok() : reply.status();
}

// The container's pod_sandbox_id matches the pod's id. The Linux message is only created when
// oom_score_adj is given, so nullopt yields a request with no Linux part at all.
api::CreateContainerRequest ContainerRequest(std::optional<int64_t> oom_score_adj) {
  api::CreateContainerRequest request;
  request.mutable_pod()->set_id("pod-0");
  request.mutable_pod()->set_name("pod");
  api::Container* container = request.mutable_container();
  container->set_id("container-0");
  container->set_pod_sandbox_id("pod-0");
  container->set_name("app");
  if (oom_score_adj) {
    container->mutable_linux()->mutable_oom_score_adj()->set_value(*oom_score_adj);
  }
  return request;
}

api::CreateContainerRequest RealisticContainerRequest(int64_t oom_score_adj) {
  // Built on ContainerRequest, so oom_score_adj is always set here.
  api::CreateContainerRequest request = ContainerRequest(oom_score_adj);
  api::PodSandbox* pod = request.mutable_pod();
  pod->set_uid("6f1c2d8e-3b4a-4c5d-9e8f-0a1b2c3d4e5f");
  pod->set_namespace_("production");
  (*pod->mutable_labels())["app.kubernetes.io/name"] = "checkout";
  pod->mutable_linux()->set_cgroup_parent("/kubepods.slice/kubepods-burstable.slice");
  api::Container* container = request.mutable_container();
  for (int i = 0; i < 40; ++i) {
    container->add_env("SERVICE_" + std::to_string(i) + "_ENDPOINT=http://service-" +
                       std::to_string(i) + ".production.svc.cluster.local:8080");
  }
  for (int i = 0; i < 20; ++i) {
    api::Mount* mount = container->add_mounts();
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
  api::LinuxContainer* linux = container->mutable_linux();
  api::LinuxResources* resources = linux->mutable_resources();
  // 512 << 20 is 536870912 bytes, that is 512 MiB, which still fits in an int.
  resources->mutable_memory()->mutable_limit()->set_value(512 << 20);
  resources->mutable_cpu()->mutable_shares()->set_value(512);
  resources->mutable_cpu()->mutable_quota()->set_value(50000);
  resources->mutable_cpu()->mutable_period()->set_value(100000);
  resources->mutable_cpu()->set_cpus("0-3");
  resources->mutable_pids()->set_limit(4096);
  linux->set_cgroups_path("/kubepods.slice/kubepods-burstable.slice/test-runtime-abc.scope");
  api::LinuxNamespace* network = linux->add_namespaces();
  network->set_type("network");
  network->set_path("/var/run/netns/cni-1234");
  return request;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  // Taking each byte as unsigned keeps values of 0x80 and above from being sign-extended. digits
  // holds two hex digits plus the terminator. Example: bytes 0x01 0xab give "01 ab", and an empty
  // input gives an empty string.
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

}  // namespace nri::testing
