// The OOM score policy plugin: raises every negative OOM score adjustment
// requested for a new container to 0, and changes nothing else.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "nri/base/allocator.h"
#include "nri/log/fatal.h"
#include "nri/log/levelled_logger.h"
#include "nri/stub/stub.h"

namespace {

namespace api = nri::pkg::api::v1alpha1;

// The plugin object. It holds no state and takes no lock, so the stub may
// run any number of its calls at once; offering CreateContainer alone makes
// the stub subscribe to container creation alone.
class plugin final : public nri::stub::PluginObject, public nri::stub::CreateContainerHandler {
 public:
  nri::stub::CreateContainerResult CreateContainer(const nri::ttrpc::CallContext& /*context*/,
                                                   const api::PodSandbox* /*pod*/,
                                                   const api::Container* container) override {
    if (container == nullptr || !container->has_linux() ||
        !container->linux().has_oom_score_adj()) {
      return {};
    }
    if (container->linux().oom_score_adj().value() >= 0) return {};
    // A present OptionalInt holding 0 means "set it to 0"; an absent one
    // would mean "no change", so the record must exist even though its value
    // encodes to nothing.
    auto adjustment = std::make_unique<api::ContainerAdjustment>();
    adjustment->mutable_linux()->mutable_oom_score_adj()->set_value(0);
    return {std::move(adjustment), {}, nri::Status::Ok()};
  }
};

bool IsEmpty(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr || *value == '\0';
}

}  // namespace

int main() {
  // A termination signal ends the plugin by its default action, even when
  // whoever started it asked for SIGTERM to be ignored or blocked. The
  // default action comes first, so that a SIGTERM already pending ends the
  // process as it is unblocked; the unblocking comes before the stub starts
  // any thread, since each thread inherits the mask of the one that starts
  // it. SIGINT and SIGHUP are left as they were inherited.
  std::signal(SIGTERM, SIG_DFL);
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);

  nri::TuneAllocator();

  // The stub takes the environment's values first, so these defaults only
  // fill in what the environment leaves empty.
  std::vector<nri::stub::Option> options;
  if (IsEmpty("NRI_PLUGIN_NAME")) options.push_back(nri::stub::WithPluginName("kuv"));
  if (IsEmpty("NRI_PLUGIN_IDX")) options.push_back(nri::stub::WithPluginIdx("10"));

  plugin the_plugin;
  nri::log::FatalOnOutOfMemory("stub.New");
  auto stub = nri::stub::Stub::New(the_plugin, std::move(options),
                                   nri::log::StandardErrorLogger());
  if (!stub.ok()) nri::log::Fatal("stub.New: " + stub.status().message());

  nri::log::FatalOnOutOfMemory("run");
  const nri::Status status = stub.value()->Run();
  if (!status.ok()) nri::log::Fatal("run: " + status.message());
  return 0;
}
