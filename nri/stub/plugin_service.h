// The Plugin service that the stub serves to the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "nri/log/logger.h"
#include "nri/stub/handlers.h"
#include "nri/ttrpc/server.h"

namespace nri::stub {

inline constexpr char kPluginService[] = "nri.pkg.api.v1alpha1.Plugin";
inline constexpr char kRuntimeService[] = "nri.pkg.api.v1alpha1.Runtime";

struct PluginServiceConfig {
  std::string identity;     // for the Configure line
  uint32_t events = 0;      // the subscription, sent in every Configure reply
  CreateContainerHandler* create_container = nullptr;  // must outlive the server
  std::function<void()> on_configure;  // after each Configure call is logged
};

// The CreateContainer method as the service registers it: decodes the
// request, calls `handler` (which must outlive the method) and encodes its
// adjustment and updates. A function of its own so that a fuzz target can
// drive the handler without a connection.
ttrpc::Method CreateContainerMethod(CreateContainerHandler* handler);

// Registers all nine methods of the Plugin service on `server`. Configure is
// logged through `logger`, which must outlive the server; the other calls
// log nothing.
void RegisterPluginService(ttrpc::Server& server, PluginServiceConfig config,
                           log::Logger& logger);

}  // namespace nri::stub
