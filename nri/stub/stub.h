// The NRI plugin stub: the plugin side of the NRI protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nri/base/status.h"
#include "nri/log/logger.h"
#include "nri/stub/handlers.h"

namespace nri::stub {

// The name and index under which the plugin registers.
struct PluginId {
  std::string name;
  std::string idx;
};

// Applied in order at creation, after the environment's values.
using Option = std::function<Status(PluginId&)>;
// Fail with "plugin name already set (%q)" / "plugin ID already set (%q)"
// when the value is already set.
Option WithPluginName(std::string name);
Option WithPluginIdx(std::string idx);

// The socket dialled when no descriptor is inherited.
inline constexpr char kDefaultSocketPath[] = "/var/run/nri/nri.sock";

class Stub {
 public:
  // Takes the name and index from NRI_PLUGIN_NAME and NRI_PLUGIN_IDX, applies
  // `options`, derives the subscription from the handlers that `plugin`
  // offers and logs the creation line. `plugin` and `logger` must outlive the
  // stub.
  static Result<std::unique_ptr<Stub>> New(PluginObject& plugin, std::vector<Option> options,
                                           log::Logger& logger);

  // Connects (the descriptor in NRI_PLUGIN_SOCKET, else kDefaultSocketPath),
  // registers, and serves the runtime until the connection ends. Always ends
  // with the error that ended it.
  Status Run();

  const std::string& identity() const { return identity_; }
  uint32_t events() const { return events_; }

 private:
  class Session;

  Stub(PluginId id, CreateContainerHandler* create_container, uint32_t events,
       log::Logger& logger);

  const PluginId id_;
  const std::string identity_;  // "<idx>-<name>"
  CreateContainerHandler* const create_container_;
  const uint32_t events_;
  log::Logger& logger_;
};

}  // namespace nri::stub
