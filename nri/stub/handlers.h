// The request handlers that a plugin object may offer the stub.
#pragma once

#include <memory>
#include <vector>

#include "nri/base/status.h"
#include "nri/proto/nri.pb.h"
#include "nri/ttrpc/server.h"

namespace nri::stub {

namespace api = ::nri::pkg::api::v1alpha1;

// Every plugin object derives from this, and from one handler interface for
// each event that it wants: the handlers that it offers decide the
// subscription.
class PluginObject {
 public:
  virtual ~PluginObject() = default;
};

struct CreateContainerResult {
  std::unique_ptr<api::ContainerAdjustment> adjustment;  // none: no change
  std::vector<api::ContainerUpdate> updates;
  Status error;
};

class CreateContainerHandler {
 public:
  virtual ~CreateContainerHandler() = default;
  // `pod` and `container` are null when the request lacks them; they belong
  // to the stub and are valid only during the call.
  virtual CreateContainerResult CreateContainer(const ttrpc::CallContext& context,
                                                const api::PodSandbox* pod,
                                                const api::Container* container) = 0;
};

}  // namespace nri::stub
