// Error values passed up through the layers instead of exceptions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nri {

// A few categories that callers branch on; everything else is kFailed.
enum class StatusCode {
  kOk,
  kEndOfInput,  // the peer closed the stream cleanly
  kClosed,      // the local side was closed
  kTimedOut,    // a wait ran past its deadline
  kWriteFailed, // a write to the peer failed, which loses the connection
  kFailed,
};

// The outcome of a fallible operation: ok, or a category with a message in
// the "context: cause" form that the plugin prints in its fatal line.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }
  static Status Failed(std::string message) {
    return Status(StatusCode::kFailed, std::move(message));
  }
  // "context: " + errno text, as the system states it in lower case.
  static Status FromErrno(std::string_view context, int error_number);

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // Keeps the category, prefixes "context: " to the message.
  Status Wrap(std::string_view context) const;

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// A value or the status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace nri
