// Connection multiplexer: several logical connections over one stream socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "nri/base/fd.h"
#include "nri/base/status.h"

namespace nri::mux {

// What a logical connection delivers to. Both calls come from the
// multiplexer's reader thread, so a receiver sees them one at a time and in
// arrival order; each payload is handed over as soon as its frame is read,
// which keeps the consumer in step with the reader.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // `payload` is valid only during the call.
  virtual void OnPayload(std::string_view payload) = 0;
  // Called once, when the multiplexer ends: kEndOfInput when the peer
  // closed cleanly, kClosed after Close(), else the read failure.
  virtual void OnClose(const Status& cause) = 0;
  // Called when the reader has no whole frame at hand and is about to wait
  // for the socket: work that waits for another thread could be done here.
  virtual void OnIdle() {}
};

class Mux {
 public:
  // Takes a connected stream socket.
  explicit Mux(UniqueFd socket);
  // Closes the socket and joins the reader thread. Must not be called from
  // a receiver.
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Opens logical connection `id` (not 0). Only before Start(). `receiver`
  // must outlive the Mux.
  Status Open(uint32_t id, Receiver* receiver);

  // Starts the reader thread.
  void Start();

  // Sends `payload` on logical connection `id` as frames of at most
  // kMaxFramePayload bytes, back to back, with no frame of another write in
  // between; an empty payload is one empty frame. Safe from any thread.
  // After the end of the multiplexer gives kClosed.
  Status Write(uint32_t id, std::string_view payload);

  // Ends the multiplexer: shuts the socket down, which ends the reader.
  // Safe from any thread, receivers included; does not wait.
  void Close();

  // Blocks until the reader has ended and every receiver has had OnClose;
  // gives what ended it (see OnClose). Only after Start().
  Status Wait();

 private:
  void ReadLoop();
  Status ReadFrames();
  bool IsClosing();

  UniqueFd socket_;
  std::map<uint32_t, Receiver*> receivers_;  // fixed once started
  bool started_ = false;                     // owner's thread only
  std::thread reader_;

  std::mutex write_mutex_;  // keeps the frames of one write together

  std::mutex state_mutex_;
  std::condition_variable ended_cv_;
  bool closing_ = false;  // no more writes; guarded by state_mutex_
  bool ended_ = false;    // receivers told; guarded by state_mutex_
  Status end_cause_;      // guarded by state_mutex_
};

}  // namespace nri::mux
