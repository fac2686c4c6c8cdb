#include "nri/stub/stub.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <google/protobuf/stubs/logging.h>

#include "nri/log/quote.h"
#include "nri/mux/frame.h"
#include "nri/mux/mux.h"
#include "nri/stub/base_name.h"
#include "nri/stub/connect.h"
#include "nri/stub/plugin_service.h"
#include "nri/ttrpc/client.h"
#include "nri/ttrpc/server.h"

namespace nri::stub {
namespace {

constexpr auto kRegistrationTimeout = std::chrono::seconds(5);

// Calls are small and never block, so the reader serves most of them
// itself; one worker takes the large ones, while the reader reads on, and
// the replies that the socket could not take at once.
constexpr size_t kServerWorkers = 1;

// Bit of event N is 1 << (N - 1).
constexpr uint32_t EventBit(api::Event event) { return 1u << (static_cast<int>(event) - 1); }

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

Option WithPluginName(std::string name) {
  return [name = std::move(name)](PluginId& id) {
    if (!id.name.empty()) return Status::Failed("plugin name already set (" + log::Quote(id.name) + ")");
    id.name = name;
    return Status::Ok();
  };
}

Option WithPluginIdx(std::string idx) {
  return [idx = std::move(idx)](PluginId& id) {
    if (!id.idx.empty()) return Status::Failed("plugin ID already set (" + log::Quote(id.idx) + ")");
    id.idx = idx;
    return Status::Ok();
  };
}

Result<std::unique_ptr<Stub>> Stub::New(PluginObject& plugin, std::vector<Option> options,
                                        log::Logger& logger) {
  // The protobuf library logs to standard error, invalid UTF-8 in a request
  // among other things; standard error carries only this system's lines.
  // This runs before any thread of ours exists, as the library requires.
  google::protobuf::SetLogHandler(nullptr);

  PluginId id{EnvironmentValue("NRI_PLUGIN_NAME"), EnvironmentValue("NRI_PLUGIN_IDX")};
  for (const Option& option : options) {
    Status status = option(id);
    if (!status.ok()) return status;
  }

  auto* create_container = dynamic_cast<CreateContainerHandler*>(&plugin);
  uint32_t events = 0;
  std::string handles;
  if (create_container != nullptr) {
    events |= EventBit(api::CREATE_CONTAINER);
    handles = "CreateContainer";
  }
  if (events == 0) return Status::Failed("failed to create plugin stub: plugin handles no events");

  std::unique_ptr<Stub> stub(new Stub(std::move(id), create_container, events, logger));
  // program_invocation_name is the first element of the argument list.
  const char* program = program_invocation_name ? program_invocation_name : "";
  logger.Info("Created plugin " + stub->identity_ + " (" + BaseName(program) + ", handles " +
              handles + ")");
  return stub;
}

Stub::Stub(PluginId id, CreateContainerHandler* create_container, uint32_t events,
           log::Logger& logger)
    : id_(std::move(id)),
      identity_(id_.idx + "-" + id_.name),
      create_container_(create_container),
      events_(events),
      logger_(logger) {}

// Everything that lives for one connection. Start-up is complete once both
// the registration's reply and the first Configure call are in, in either
// order; whichever comes second writes the start line, so that a Configure
// call completing start-up has it written before its reply goes out. The
// session stands between the multiplexer and the server so that it learns
// of the connection's end while it waits for Configure.
class Stub::Session : private mux::Receiver {
 public:
  Session(const Stub& stub, UniqueFd socket)
      : stub_(stub),
        mux_(std::move(socket)),
        server_(mux_, mux::kPluginServiceConn, stub.logger_, kServerWorkers,
                ttrpc::IdleReader::kServes),
        client_(mux_, mux::kRuntimeServiceConn, stub.logger_) {
    RegisterPluginService(server_,
                          {stub.identity_, stub.events_, stub.create_container_,
                           [this] { Mark(&configured_); }},
                          stub.logger_);
  }

  // The reader thread refers to the server and the client, and their
  // workers to the multiplexer: end the reader before either goes.
  ~Session() override {
    mux_.Close();
    (void)mux_.Wait();
  }

  Status Start() {
    if (Status s = mux_.Open(mux::kPluginServiceConn, this); !s.ok()) return s;
    if (Status s = mux_.Open(mux::kRuntimeServiceConn, &client_); !s.ok()) return s;
    if (Status s = server_.Start(); !s.ok()) return s;
    return mux_.Start();
  }

  Status Register() {
    api::RegisterPluginRequest request;
    request.set_plugin_name(stub_.id_.name);
    request.set_plugin_idx(stub_.id_.idx);
    api::Empty reply;
    // Marked on the reader thread, before it reads on: a Configure call that
    // the runtime sends once it has replied then always finds the
    // registration in, and completes start-up before its own reply.
    return client_.Call(kRuntimeService, "RegisterPlugin", request, &reply,
                        std::chrono::steady_clock::now() + kRegistrationTimeout,
                        [this] { Mark(&registered_); });
  }

  // Waits, without a time limit, for start-up to complete or the connection
  // to end; true when started.
  bool WaitStarted() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_ || ended_; });
    return started_;
  }

  void WaitEnd() { (void)mux_.Wait(); }

 private:
  void OnPayload(std::string_view payload) override { server_.OnPayload(payload); }
  // None of the stub's methods blocks, so the reader may serve a call.
  void OnIdle() override { server_.OnIdle(); }
  void OnClose(const Status& cause) override {
    server_.OnClose(cause);
    Mark(&ended_);
  }

  void Mark(bool* flag) {
    std::lock_guard lock(mutex_);
    *flag = true;
    if (registered_ && configured_ && !started_) {
      started_ = true;
      stub_.logger_.Info("Started plugin " + stub_.identity_ + "...");
    }
    changed_.notify_all();
  }

  const Stub& stub_;
  mux::Mux mux_;
  ttrpc::Server server_;
  ttrpc::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool registered_ = false;  // guarded by mutex_
  bool configured_ = false;  // guarded by mutex_
  bool started_ = false;     // guarded by mutex_
  bool ended_ = false;       // guarded by mutex_
};

Status Stub::Run() {
  Result<UniqueFd> socket = Status::Failed("no socket");
  const std::string inherited = EnvironmentValue("NRI_PLUGIN_SOCKET");
  if (!inherited.empty()) {
    logger_.Info("Using connection " + log::Quote(inherited) + " from environment...");
    socket = InheritedSocket(inherited);
  } else {
    socket = DialSocket(kDefaultSocketPath);
  }
  if (!socket.ok()) return socket.status();

  Session session(*this, std::move(socket).value());
  logger_.Info("Registering plugin " + identity_ + "...");
  if (Status s = session.Start(); !s.ok()) return s;
  if (Status s = session.Register(); !s.ok()) {
    return s.Wrap("failed to register with NRI/Runtime");
  }
  if (!session.WaitStarted()) {
    return Status::Failed("failed to start plugin: connection closed before Configure");
  }

  session.WaitEnd();
  const Status closed = Status(StatusCode::kClosed, "ttrpc: server closed");
  logger_.Info("ttrpc server closed " + identity_ + " : " + closed.message());
  return closed;
}

}  // namespace nri::stub
