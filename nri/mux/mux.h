// Connection multiplexer: several logical connections over one stream socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "nri/base/fd.h"
#include "nri/base/status.h"
#include "nri/base/thread.h"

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

// What a write leaves behind when it may not wait for the socket.
enum class WriteProgress {
  kDone,        // all sent, or left to the thread that is writing
  kNeedsFlush,  // some bytes wait, and no thread is writing: call Flush()
};

// Writes go through one queue. The thread that finds nobody writing sends
// the queue until it is empty, taking along what others add meanwhile, so
// that writers never wait on each other's system calls and writes that
// finish together go out together. The reader never waits for the socket:
// when the bytes waiting to be written reach kMaxWriteBacklog it stops
// reading until they drain, which pushes back on a peer that sends but
// does not read.
class Mux {
 public:
  // Takes a connected stream socket, in blocking or non-blocking mode.
  explicit Mux(UniqueFd socket);
  // Closes the socket and joins the reader thread. Must not be called from
  // a receiver.
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Opens logical connection `id` (not 0). Only before Start(). `receiver`
  // must outlive the Mux.
  Status Open(uint32_t id, Receiver* receiver);

  // Starts the reader thread; fails when no thread can be had.
  Status Start();

  // Sends `payload` on logical connection `id` as frames of at most
  // kMaxFramePayload bytes, back to back, with no frame of another write in
  // between; an empty payload is one empty frame. Safe from any thread.
  // Waits for the socket until what it queued is sent or is left to another
  // thread that is writing; kTimedOut once `deadline` has passed, with the
  // rest still queued. The first failed write ends the multiplexer, and
  // its receivers learn of it with kWriteFailed "write: <reason>"; the
  // writer that met it gets the same. After the end: kClosed.
  Status Write(uint32_t id, std::string_view payload, Deadline deadline = std::nullopt);

  // Queues the frames of `payload`, as Write sends them, to go out with the
  // next write or flush; a thread that is writing takes them along. For a
  // thread that must not wait for the socket, the reader's above all, which
  // flushes with FlushNoWait. After the end: kClosed.
  Status Enqueue(uint32_t id, std::string_view payload);

  // Sends what waits, as far as the socket takes it now, unless another
  // thread is writing; never waits for the socket.
  Result<WriteProgress> FlushNoWait();

  // Sends whatever waits, as Write does, unless another thread is writing.
  Status Flush();

  // Ends the multiplexer: shuts the socket down, which ends the reader.
  // Safe from any thread, receivers included; does not wait.
  void Close();

  // Blocks until the reader has ended and every receiver has had OnClose;
  // gives what ended it (see OnClose). Without a reader, after no Start()
  // or a failed one, gives kClosed at once.
  Status Wait();

 private:
  void ReadLoop();
  Status ReadFrames();
  // Queues the frames of `payload`. Called with mutex_ held.
  void QueueFrames(uint32_t id, std::string_view payload);
  // Makes this thread the one that writes, if none is and something waits.
  // Called with mutex_ held.
  bool ClaimWriting();
  // Sends the queue until it is empty, waiting for the socket until
  // `deadline`; only the thread that writes.
  Status SendQueued(Deadline deadline);
  // Stops writing with all but the first `sent` bytes of the batch unsent,
  // first in the queue.
  void StopWriting(size_t sent);
  // Ends the multiplexer after a failed write; gives what the writer reports.
  Status FailWrite(const Status& failure);
  // Waits while the writes waiting have reached kMaxWriteBacklog; false
  // when the multiplexer ends instead.
  bool WaitForRoom();
  void CloseLocked(std::unique_lock<std::mutex>& lock);

  UniqueFd socket_;
  std::map<uint32_t, Receiver*> receivers_;  // fixed once started
  bool started_ = false;                     // owner's thread only
  Thread reader_;

  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::condition_variable room_cv_;
  bool closing_ = false;     // no more writes; guarded by mutex_
  bool ended_ = false;       // receivers told; guarded by mutex_
  Status end_cause_;         // guarded by mutex_
  Status write_failure_;     // the failed write that ended it; guarded by mutex_
  std::string queue_;        // frames not yet taken to be sent; guarded by mutex_
  bool writing_ = false;     // a thread sends the queue; guarded by mutex_
  bool reader_waiting_ = false;  // in WaitForRoom; guarded by mutex_
  // Bytes queued or being sent; changed under mutex_, read by the reader
  // without it before each frame.
  std::atomic<size_t> backlog_ = 0;
  std::string sending_;  // the batch being sent; the writing thread's own
};

}  // namespace nri::mux
