#include "tools/test_runtime.h"

#include <cstdio>

#include "nri/mux/frame.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/ttrpc/message.h"
#include "nri/ttrpc/status_code.h"
#include "nri/stub/plugin_service.h"

namespace nri::testing {
namespace {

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

TestRuntime::TestRuntime(UniqueFd socket, Registration registration, log::Logger& logger)
    : mux_(std::move(socket)),
      runtime_reader_(this),
      client_(mux_, mux::kPluginServiceConn, logger),
      registration_(registration) {
  (void)mux_.Open(mux::kPluginServiceConn, &client_);
  (void)mux_.Open(mux::kRuntimeServiceConn, this);
  mux_.Start();
}

TestRuntime::~TestRuntime() {
  Close();
  (void)mux_.Wait();
}

void TestRuntime::Close() { mux_.Close(); }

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
    registered_ = registration;
    if (registration_ == Registration::kHold) {
      held_stream_ = header.stream_id;
      registered_cv_.notify_all();
      return;
    }
  }
  Answer(header.stream_id);
}

void TestRuntime::Answer(uint32_t stream_id) {
  ::ttrpc::Response response;
  if (registration_ == Registration::kRefuse) {
    response.mutable_status()->set_code(ttrpc::kCodeUnknown);
    response.mutable_status()->set_message("plugin registration refused");
  }
  (void)mux_.Write(mux::kRuntimeServiceConn,
                   ttrpc::EncodeMessage(stream_id, ttrpc::kTypeResponse,
                                        response.SerializeAsString()));
  std::lock_guard lock(mutex_);
  answered_ = true;
  registered_cv_.notify_all();
}

void TestRuntime::ReleaseRegistration() {
  std::optional<uint32_t> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_stream_);
  }
  if (held) Answer(*held);
}

Result<api::RegisterPluginRequest> TestRuntime::WaitRegistered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!registered_cv_.wait_for(lock, timeout, [this] {
        return answered_ || (registered_ && registration_ == Registration::kHold);
      })) {
    return Status::Failed("the plugin did not register");
  }
  return *registered_;
}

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

Status TestRuntime::Shutdown() {
  Result<std::string> reply = Call("Shutdown", api::Empty().SerializeAsString());
  return reply.ok() ? Status::Ok() : reply.status();
}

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

std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

}  // namespace nri::testing
