/*
 * Fills a ttrpc server with the Plugin service: Configure logs the runtime, runs the caller's hook
 * and returns the subscription, Synchronize echoes the more flag, CreateContainer passes the
 * decoded request to the plugin's handler, and the other six methods answer with an empty reply.
 * Configure's lambda copies identity, events and hook out of the config, so the config can go once
 * registration returns; the handler and logger are kept only by pointer and reference.
 */
#include "nri/stub/plugin_service.h"

#include <utility>

namespace nri::stub {
namespace {

// Methods that take no part in this plugin's work get an empty reply of
// their type.
template <typename Req, typename Resp>
void RegisterEmptyReply(ttrpc::Server& server, const char* method) {
  server.Register(kPluginService, method,
                  ttrpc::UnaryMethod<Req, Resp>(
                      [](const ttrpc::CallContext&, const Req&) -> Result<Resp> {
                        // The request is ignored; the reply is a default-constructed message with
                        // every field unset.
                        return Resp();
                      }));
}

}  // namespace

ttrpc::Method CreateContainerMethod(CreateContainerHandler* handler) {
  return ttrpc::UnaryMethod<api::CreateContainerRequest, api::CreateContainerResponse>(
      [handler](
          const ttrpc::CallContext& context,
          const api::CreateContainerRequest& request) -> Result<api::CreateContainerResponse> {
        // Absent fields reach the handler as null rather than as the default instances that the
        // protobuf getters would return.
        CreateContainerResult result =
            handler->CreateContainer(context, request.has_pod() ? &request.pod() : nullptr,
                                     request.has_container() ? &request.container() : nullptr);
        // A handler error fails the call and drops any adjustment and updates it also returned.
        if (!result.error.ok()) return result.error;
        api::CreateContainerResponse reply;
        // The reply takes ownership of the released adjustment; a null one leaves adjust unset,
        // meaning no change.
        reply.set_allocated_adjust(result.adjustment.release());
        for (api::ContainerUpdate& update : result.updates) {
          *reply.add_update() = std::move(update);
        }
        return reply;
      });
}

void RegisterPluginService(ttrpc::Server& server, PluginServiceConfig config,
                           log::Logger& logger) {
  server.Register(
      kPluginService, "Configure",
      ttrpc::UnaryMethod<api::ConfigureRequest, api::ConfigureResponse>(
          [identity = config.identity, events = config.events, on_configure = config.on_configure,
           &logger](const ttrpc::CallContext&,
                    const api::ConfigureRequest& request) -> Result<api::ConfigureResponse> {
            logger.Info("Configuring plugin " + identity + " for runtime " +
                        request.runtime_name() + "/" + request.runtime_version() + "...");
            // The hook runs before the reply is built and returned, so what it does (in the stub,
            // the start line) comes before the runtime sees the reply.
            on_configure();
            api::ConfigureResponse reply;
            reply.set_events(static_cast<int32_t>(events));
            return reply;
          }));

  server.Register(
      kPluginService, "Synchronize",
      ttrpc::UnaryMethod<api::SynchronizeRequest, api::SynchronizeResponse>(
          [](const ttrpc::CallContext&,
             const api::SynchronizeRequest& request) -> Result<api::SynchronizeResponse> {
            api::SynchronizeResponse reply;
            // No state is kept between Synchronize calls and no updates are sent; only more is
            // echoed.
            reply.set_more(request.more());
            return reply;
          }));

  server.Register(kPluginService, "CreateContainer",
                  CreateContainerMethod(config.create_container));

  RegisterEmptyReply<api::Empty, api::Empty>(server, "Shutdown");
  RegisterEmptyReply<api::UpdateContainerRequest, api::UpdateContainerResponse>(
      server, "UpdateContainer");
  RegisterEmptyReply<api::StopContainerRequest, api::StopContainerResponse>(server,
                                                                            "StopContainer");
  RegisterEmptyReply<api::UpdatePodSandboxRequest, api::UpdatePodSandboxResponse>(
      server, "UpdatePodSandbox");
  RegisterEmptyReply<api::StateChangeEvent, api::Empty>(server, "StateChange");
  RegisterEmptyReply<api::ValidateContainerAdjustmentRequest,
                     api::ValidateContainerAdjustmentResponse>(server,
                                                               "ValidateContainerAdjustment");
}

}  // namespace nri::stub
