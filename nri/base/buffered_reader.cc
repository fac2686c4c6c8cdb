#include "nri/base/buffered_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nri/base/fd.h"

namespace nri {

BufferedReader::BufferedReader(int fd, size_t capacity)
    : fd_(fd), capacity_(capacity), buffer_(new char[capacity]) {}

Status BufferedReader::Fill(size_t size) {
  if (buffered() >= size) return Status::Ok();
  // Move the rest of the buffer to its front, so that a unit never wraps.
  std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
  end_ -= begin_;
  begin_ = 0;
  while (end_ < size) {
    const ssize_t n = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      if (end_ == 0) return Status(StatusCode::kEndOfInput, "EOF");
      return Status::Failed("unexpected EOF");
    } else if (errno != EINTR) {
      return Status::FromErrno("read", errno);
    }
  }
  return Status::Ok();
}

Status BufferedReader::ReadInto(std::span<char> out) {
  const size_t from_buffer = std::min(out.size(), buffered());
  std::memcpy(out.data(), buffer_.get() + begin_, from_buffer);
  Consume(from_buffer);
  Status status = ReadFull(fd_, out.subspan(from_buffer));
  // Some bytes were there already, so running out now cuts the unit short.
  if (status.code() == StatusCode::kEndOfInput && from_buffer > 0) {
    return Status::Failed("unexpected EOF");
  }
  return status;
}

}  // namespace nri
