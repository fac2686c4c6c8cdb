// The plugin's CreateContainer handler behind the stub's decoding, against
// any request body: a body that does not decode is refused before the
// handler, and the handler's reply is the raise to 0 exactly when the
// container asks for a negative OOM score adjustment, and empty otherwise.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "nri/stub/plugin_service.h"

// The plugin class lives in an unnamed namespace of main.cc, which only
// main.cc's own translation unit can name; so main.cc is included here,
// rather than compiled on its own with main renamed, to run the real
// handler and not a copy. The renaming leaves libFuzzer's main the
// program's entry.
#define main plugin_main
#include "main.cc"
#undef main

namespace {

// CreateContainerResponse{adjust: {linux: {oom_score_adj: {value: 0}}}}.
constexpr std::string_view kRaiseToZero("\x0a\x04\x32\x02\x22\x00", 6);

bool AsksForNegative(const api::CreateContainerRequest& request) {
  return request.has_container() && request.container().has_linux() &&
         request.container().linux().has_oom_score_adj() &&
         request.container().linux().oom_score_adj().value() < 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Invalid UTF-8 in a request is refused, with a line from the protobuf
  // library for each: silenced as the stub silences it.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nri::fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  plugin the_plugin;
  const nri::ttrpc::Method method = nri::stub::CreateContainerMethod(&the_plugin);
  const nri::ttrpc::CallResult result = method(nri::ttrpc::CallContext{}, body);

  api::CreateContainerRequest request;
  if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    Check(result.code == nri::ttrpc::kCodeInternal && result.payload.empty(),
          "a body that does not decode is refused");
    return 0;
  }
  Check(result.code == nri::ttrpc::kCodeOk, "a decoded request is answered");
  Check(result.payload == (AsksForNegative(request) ? kRaiseToZero : std::string_view()),
        "the reply raises a negative adjustment to 0 and changes nothing else");
  return 0;
}
