// WinHTTP's asynchronous mode as waits with a deadline: one status callback serves every handle
// of an asynchronous session and hands each completion to the thread waiting for it, so no step
// of an exchange can hold its caller past the exchange's budget. Thread-safe.
#pragma once

#include "platform/windows/win_util.h"

#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform::windows_detail {

using AsyncClock = std::chrono::steady_clock;

// What WinHTTP reports about one handle, and the buffers it may use while an operation runs.
// WinHTTP names the call by a number (the handle's context value), never by its address, so a
// notification that comes late finds nothing to touch.
class AsyncCall {
 public:
  struct Outcome {
    DWORD status = 0;  // the WINHTTP_CALLBACK_STATUS_* that ended the operation
    DWORD error = 0;   // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
    DWORD bytes = 0;   // available, read or written
  };

  // Before each operation is started: forgets the outcome of the one before.
  void arm();
  // The outcome of the operation started after arm(); nothing when the deadline came first.
  std::optional<Outcome> wait(AsyncClock::time_point deadline);
  // True once WinHTTP has reported the handle closing, waiting at most until the deadline.
  bool waitClosed(AsyncClock::time_point deadline);
  // True once the request (its head and what body went with it) has gone out.
  bool requestSent();

  // From the status callback.
  void complete(const Outcome& outcome);
  void closing();
  void sent();

  // Handed to WinHTTP by address: they live as long as the call, which the registry keeps until
  // WinHTTP is done with the handle, even when its caller gave up at the deadline.
  std::string sendBuffer;
  std::vector<char> readBuffer;
  std::wstring url;
  std::wstring autoConfigUrl;
  WINHTTP_AUTOPROXY_OPTIONS autoProxy{};

 private:
  template <class Pred>
  bool waitFor(AsyncClock::time_point deadline, Pred pred);

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  bool done_ = false;
  bool closed_ = false;
  bool sent_ = false;
  Outcome outcome_;
};

// How a registered call leaves the registry: at the handle's closing notification (requests),
// or at its one completion (proxy resolution, whose handle may close without naming the call).
enum class CallEnd { handleClosing, firstCompletion };

// Keeps the call alive for WinHTTP and gives the context value that names it.
DWORD_PTR registerCall(std::shared_ptr<AsyncCall> call, CallEnd end);
// For a call whose operation never started: nothing will come for it.
void forgetCall(DWORD_PTR id);

// The status callback of asynchronous sessions, and the notifications it needs.
void CALLBACK asyncStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);
inline constexpr DWORD kAsyncNotifications =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_STATUS_REQUEST_SENT;

// Calls WinHTTP has not yet let go of: for tests that check no handle is left behind.
std::size_t pendingAsyncCalls();

}  // namespace korvane::platform::windows_detail
