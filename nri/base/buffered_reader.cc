#include "nri/base/buffered_reader.h"

#include <algorithm>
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
    const Result<size_t> n = ReadSome(fd_, {buffer_.get() + end_, capacity_ - end_});
    if (!n.ok()) return n.status();
    if (n.value() == 0) {
      if (end_ == 0) return Status(StatusCode::kEndOfInput, "EOF");
      return Status::Failed("unexpected EOF");
    }
    end_ += n.value();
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
