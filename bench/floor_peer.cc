// The benchmark's floor: the least work a peer can do to answer the runtime.
// It reads only frame and message headers and answers each call with a
// reply encoded once at start, so the benchmark can tell what the plugin
// itself costs on top of the socket and the runtime's own work.
//
// It is started like the plugin (NRI_PLUGIN_SOCKET), registers with a
// request encoded once, answers the first call as Configure, and answers
// call k after that (stream id 3 + 2k) as CreateContainer for a negative
// oom_score_adj when k is even and a positive one when k is odd, which is
// the order in which the benchmark sends them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nri/base/buffered_reader.h"
#include "nri/base/fd.h"
#include "nri/mux/frame.h"
#include "nri/proto/nri.pb.h"
#include "nri/proto/ttrpc.pb.h"
#include "nri/ttrpc/message.h"

namespace {

namespace api = nri::pkg::api::v1alpha1;

std::string Frame(uint32_t conn_id, const std::string& message) {
  char header[nri::mux::kFrameHeaderSize];
  nri::mux::EncodeFrameHeader({conn_id, static_cast<uint32_t>(message.size())}, header);
  return std::string(header, sizeof(header)) + message;
}

std::string ResponseWith(const std::string& payload) {
  ttrpc::Response response;
  response.set_payload(payload);
  return response.SerializeAsString();
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "floor peer: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  const char* fd_text = std::getenv("NRI_PLUGIN_SOCKET");
  if (fd_text == nullptr) Fail("NRI_PLUGIN_SOCKET is not set");
  const int fd = std::atoi(fd_text);

  api::RegisterPluginRequest registration;
  registration.set_plugin_name("floor");
  registration.set_plugin_idx("00");
  ttrpc::Request request;
  request.set_service("nri.pkg.api.v1alpha1.Runtime");
  request.set_method("RegisterPlugin");
  request.set_payload(registration.SerializeAsString());
  const std::string hello = Frame(
      nri::mux::kRuntimeServiceConn,
      nri::ttrpc::EncodeMessage(1, nri::ttrpc::kTypeRequest, request.SerializeAsString()));

  api::ConfigureResponse configured;
  configured.set_events(0x8);
  api::CreateContainerResponse raised;
  raised.mutable_adjust()->mutable_linux()->mutable_oom_score_adj()->set_value(0);
  const std::string configure_reply = ResponseWith(configured.SerializeAsString());
  const std::string raised_reply = ResponseWith(raised.SerializeAsString());
  const std::string unchanged_reply = ResponseWith("");

  const std::string_view hello_part[] = {hello};
  if (!nri::SendAll(fd, hello_part).ok()) Fail("cannot register");

  // Reads in bursts, as the plugin's multiplexer does, so that the two are
  // measured with the same number of system calls per frame.
  nri::BufferedReader reader(fd, 64 * 1024);
  for (;;) {
    if (!reader.Fill(nri::mux::kFrameHeaderSize).ok()) return 0;
    const nri::mux::FrameHeader frame =
        nri::mux::DecodeFrameHeader(reader.Peek(nri::mux::kFrameHeaderSize).data());
    const size_t frame_size = nri::mux::kFrameHeaderSize + frame.length;
    if (frame_size > reader.capacity()) Fail("frame too long");
    if (!reader.Fill(frame_size).ok()) return 0;
    const std::string_view payload = reader.Peek(frame_size).substr(nri::mux::kFrameHeaderSize);
    reader.Consume(frame_size);
    // Replies to our registration need no answer.
    if (frame.conn_id != nri::mux::kPluginServiceConn) continue;
    if (payload.size() < nri::ttrpc::kMessageHeaderSize) Fail("message split across frames");
    const nri::ttrpc::MessageHeader message = nri::ttrpc::DecodeMessageHeader(payload.data());

    const std::string* reply = &configure_reply;
    if (message.stream_id >= 3) {
      reply = ((message.stream_id - 3) / 2) % 2 == 0 ? &raised_reply : &unchanged_reply;
    }
    char headers[nri::mux::kFrameHeaderSize + nri::ttrpc::kMessageHeaderSize];
    nri::mux::EncodeFrameHeader(
        {nri::mux::kPluginServiceConn,
         static_cast<uint32_t>(nri::ttrpc::kMessageHeaderSize + reply->size())},
        headers);
    nri::ttrpc::EncodeMessageHeader(
        {static_cast<uint32_t>(reply->size()), message.stream_id, nri::ttrpc::kTypeResponse, 0},
        headers + nri::mux::kFrameHeaderSize);
    const std::string_view parts[] = {{headers, sizeof(headers)}, *reply};
    if (!nri::SendAll(fd, parts).ok()) return 0;
  }
}
