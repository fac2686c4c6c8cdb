// Reads a stream through a buffer, so that a burst of small units costs one
// system call rather than one or two per unit.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "nri/base/status.h"

namespace nri {

class BufferedReader {
 public:
  // Units of up to `capacity` bytes can be looked at in place. `fd` is not
  // owned and must stay open while the reader is used.
  BufferedReader(int fd, size_t capacity);

  size_t capacity() const { return capacity_; }
  // Bytes read from the descriptor and not yet consumed.
  size_t buffered() const { return end_ - begin_; }

  // Makes the next `size` bytes (at most capacity()) available to Peek.
  // End of input before any of them gives kEndOfInput; end of input after
  // some gives kFailed "unexpected EOF"; other failures "read: <reason>".
  Status Fill(size_t size);

  // The next `size` bytes, after a successful Fill of at least that many;
  // valid until the next call of Fill or ReadInto.
  std::string_view Peek(size_t size) const { return {buffer_.get() + begin_, size}; }
  void Consume(size_t size) { begin_ += size; }

  // Reads exactly `out.size()` bytes, of any size, into `out`: first what
  // the buffer holds, then straight from the descriptor. Failures as Fill.
  Status ReadInto(std::span<char> out);

 private:
  const int fd_;
  const size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // first byte not yet consumed
  size_t end_ = 0;    // one past the last byte read
};

}  // namespace nri
