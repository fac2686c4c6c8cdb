// Writes the seed corpus: make_seeds DIR writes DIR/<target>/<seed> for each
// fuzz target. The seeds are valid traffic, and a few inputs that must be
// refused, so that fuzzing starts from the paths that real calls take.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "nri/mux/frame.h"
#include "nri/proto/nri.pb.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/stub/plugin_service.h"
#include "nri/ttrpc/message.h"

namespace nri::fuzz {
namespace {

namespace api = ::nri::pkg::api::v1alpha1;

std::string FrameHeader(uint32_t conn_id, uint32_t length) {
  char header[mux::kFrameHeaderSize];
  mux::EncodeFrameHeader({conn_id, length}, header);
  return std::string(header, sizeof header);
}

std::string Frame(uint32_t conn_id, std::string_view payload) {
  return FrameHeader(conn_id, static_cast<uint32_t>(payload.size())) + std::string(payload);
}

std::string Call(uint32_t stream_id, std::string_view method,
                 const google::protobuf::MessageLite& body,
                 std::string_view service = stub::kPluginService) {
  ::ttrpc::Request request;
  request.set_service(std::string(service));
  request.set_method(std::string(method));
  request.set_payload(body.SerializeAsString());
  return ttrpc::EncodeMessage(stream_id, ttrpc::kTypeRequest, request.SerializeAsString());
}

api::ConfigureRequest Configure() {
  api::ConfigureRequest request;
  request.set_runtime_name("test-runtime");
  request.set_runtime_version("v1.7.0");
  request.set_registration_timeout(5000);
  request.set_request_timeout(2000);
  return request;
}

// A container as a runtime describes it, with `oom_score_adj` set when
// given; `realistic` adds the environment, mounts and an annotation of a
// typical workload.
api::CreateContainerRequest CreateContainer(const int64_t* oom_score_adj, bool realistic) {
  api::CreateContainerRequest request;
  request.mutable_pod()->set_id("pod-1");
  request.mutable_pod()->set_name("web");
  request.mutable_pod()->set_namespace_("default");
  api::Container& container = *request.mutable_container();
  container.set_id("ctr-1");
  container.set_pod_sandbox_id("pod-1");
  container.set_name("nginx");
  container.add_args("nginx");
  if (realistic) {
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(i);
      container.add_env("VARIABLE_" + n + "=value-" + n);
      api::Mount& mount = *container.add_mounts();
      mount.set_destination("/data/" + n);
      mount.set_type("bind");
      mount.set_source("/var/lib/data/" + n);
      mount.add_options("rbind");
      mount.add_options("ro");
    }
    // One entry: maps encode in no fixed order, and the seeds must come out
    // the same each time.
    (*container.mutable_annotations())["io.example/role"] = "frontend";
    container.mutable_linux()->set_cgroups_path("/kubepods/pod-1/ctr-1");
  }
  if (oom_score_adj != nullptr) {
    container.mutable_linux()->mutable_oom_score_adj()->set_value(*oom_score_adj);
  }
  return request;
}

void Write(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// ttrpc_server inputs start with three cut points; these cut the stream
// into quarters.
std::string Cut(std::string_view stream) { return "\x40\x80\xc0" + std::string(stream); }

void WriteSeeds(const std::filesystem::path& root) {
  const int64_t negative = -998;
  const int64_t positive = 500;
  const std::string configure = Call(1, "Configure", Configure());
  const std::string create_negative = Call(3, "CreateContainer", CreateContainer(&negative, false));
  const std::string create_positive = Call(5, "CreateContainer", CreateContainer(&positive, true));

  const std::filesystem::path frames = root / "frame_reader";
  Write(frames, "configure", Frame(mux::kPluginServiceConn, configure));
  api::Empty empty;
  Write(frames, "both_connections",
        Frame(mux::kRuntimeServiceConn, ttrpc::EncodeMessage(1, ttrpc::kTypeResponse, "")) +
            Frame(mux::kPluginServiceConn, create_negative) + Frame(7, "unopened") +
            Frame(mux::kPluginServiceConn, ""));
  Write(frames, "oversized_frame",
        FrameHeader(mux::kPluginServiceConn, mux::kMaxFramePayload + 1) + "payload");
  Write(frames, "cut_frame", Frame(mux::kPluginServiceConn, configure).substr(0, 20));

  const std::filesystem::path server = root / "ttrpc_server";
  Write(server, "configure", Cut(configure));
  Write(server, "create_negative", Cut(configure + create_negative));
  Write(server, "create_positive", Cut(configure + create_positive));
  std::string others;
  uint32_t stream_id = 7;
  for (const char* method : {"Synchronize", "UpdateContainer", "StopContainer", "UpdatePodSandbox",
                             "StateChange", "ValidateContainerAdjustment", "Shutdown", "Missing"}) {
    others += Call(stream_id, method, empty);
    stream_id += 2;
  }
  others += Call(stream_id, "Configure", empty, "nri.pkg.api.v1alpha1.Missing");
  Write(server, "other_methods", Cut(others));
  // An even stream, data on a stream not in use, a stream id used again, a
  // request that does not decode, and a message too long to be read.
  char oversized[ttrpc::kMessageHeaderSize];
  ttrpc::EncodeMessageHeader({ttrpc::kMaxMessageSize + 1, 9, ttrpc::kTypeRequest, 0}, oversized);
  Write(server, "refusals",
        Cut(Call(2, "Configure", empty) + ttrpc::EncodeMessage(3, ttrpc::kTypeData, "data") +
            configure + Call(1, "Configure", empty) +
            ttrpc::EncodeMessage(7, ttrpc::kTypeRequest, "\xff") +
            std::string(oversized, sizeof oversized) + "skipped"));

  // Byte mutations seldom turn one varint into another, so the values on
  // either side of the handler's decision, and the extremes, are seeds.
  const std::filesystem::path requests = root / "create_container";
  const std::pair<const char*, int64_t> values[] = {
      {"negative", negative},
      {"minus_one", -1},
      {"zero", 0},
      {"positive", positive},
      {"minimum", std::numeric_limits<int64_t>::min()},
      {"maximum", std::numeric_limits<int64_t>::max()}};
  for (const auto& [name, value] : values) {
    Write(requests, name, CreateContainer(&value, false).SerializeAsString());
  }
  Write(requests, "absent", CreateContainer(nullptr, true).SerializeAsString());
  Write(requests, "realistic_negative", CreateContainer(&negative, true).SerializeAsString());
}

}  // namespace
}  // namespace nri::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  nri::fuzz::WriteSeeds(argv[1]);
  return 0;
}
