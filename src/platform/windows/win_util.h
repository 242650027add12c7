// Helpers shared by the Windows implementations of the platform interfaces: UTF-8 and UTF-16
// conversion, error texts of the system, handles that close themselves, and Winsock start-up.
// Thread-safe.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::platform::windows_detail {

// Invalid UTF-8 becomes U+FFFD; these texts come from our own code and the user.
std::wstring widen(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);

// The system's message for a Win32 or Winsock error code, in lower case at the start and
// without the trailing period ("access is denied").
std::string errorReason(DWORD code);
// "<op> <subject>: <reason>", with the code kept in the Error.
Error winError(std::string_view op, std::string_view subject, DWORD code);

// The system folder (C:\Windows\System32), where system tools and libraries are taken from;
// empty if the system does not say.
std::wstring systemDirectory();

// Winsock is started once for the process and never cleaned up: sockets of other tasks may
// live until exit.
void ensureWinsock();

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace korvane::platform::windows_detail
