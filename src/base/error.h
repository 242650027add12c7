// Error values and Result: every fallible operation returns Result<T> or Status.
// An Error carries its full message text and, when it wraps another, that cause.
// Plain values; safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // The full text, causes included: "register failed: connection refused".
  const std::string& message() const noexcept { return message_; }
  // An errno-style number for callers that speak one (0 when none applies).
  int code() const noexcept { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const noexcept;
  bool contains(std::string_view text) const noexcept {
    return message_.find(text) != std::string::npos;
  }

  friend Error wrap(const Error& cause, std::string_view context);
  friend Error wrapAround(const Error& cause, std::string_view before, std::string_view after);

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// wrap(cause, "register failed: ") is the error "register failed: <cause text>" whose cause()
// is `cause`; it keeps the cause's code.
Error wrap(const Error& cause, std::string_view context);
// As wrap, with text after the cause too: wrapAround(cause, "", "\nsee the log") is
// "<cause text>\nsee the log".
Error wrapAround(const Error& cause, std::string_view before, std::string_view after);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return err("bad key");` from any function returning Result<T> or Status.
inline std::unexpected<Error> err(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> err(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> errWrap(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(wrap(cause, context));
}

}  // namespace korvane
