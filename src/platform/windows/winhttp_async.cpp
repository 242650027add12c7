#include "platform/windows/winhttp_async.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>

namespace korvane::platform::windows_detail {
namespace {

// Waits are cut into slices so that a wake-up the condition variable might lose costs a slice,
// never the rest of the budget.
constexpr std::chrono::milliseconds kWaitSlice{50};

struct Registered {
  std::shared_ptr<AsyncCall> call;
  CallEnd end;
};

struct Registry {
  std::mutex mu;
  // Guarded by mu:
  std::unordered_map<DWORD_PTR, Registered> calls;
  DWORD_PTR next = 1;  // never 0, which WinHTTP uses for "no context"; never reused
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every callback, even those late at exit
  return *r;
}

std::optional<Registered> lookUp(DWORD_PTR id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.calls.find(id);
  if (it == r.calls.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void AsyncCall::arm() {
  std::lock_guard lock(mu_);
  done_ = false;
  outcome_ = {};
}

template <class Pred>
bool AsyncCall::waitFor(AsyncClock::time_point deadline, Pred pred) {
  std::unique_lock lock(mu_);
  while (!pred()) {
    const auto now = AsyncClock::now();
    if (now >= deadline) return pred();
    cv_.wait_until(lock, std::min(deadline, now + kWaitSlice));
  }
  return true;
}

std::optional<AsyncCall::Outcome> AsyncCall::wait(AsyncClock::time_point deadline) {
  if (!waitFor(deadline, [this] { return done_; })) return std::nullopt;
  std::lock_guard lock(mu_);
  return outcome_;
}

bool AsyncCall::waitClosed(AsyncClock::time_point deadline) {
  return waitFor(deadline, [this] { return closed_; });
}

bool AsyncCall::requestSent() {
  std::lock_guard lock(mu_);
  return sent_;
}

void AsyncCall::sent() {
  std::lock_guard lock(mu_);
  sent_ = true;
}

void AsyncCall::complete(const Outcome& outcome) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    outcome_ = outcome;
  }
  cv_.notify_all();
}

void AsyncCall::closing() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

DWORD_PTR registerCall(std::shared_ptr<AsyncCall> call, CallEnd end) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const DWORD_PTR id = r.next++;
  r.calls.emplace(id, Registered{std::move(call), end});
  return id;
}

void forgetCall(DWORD_PTR id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.calls.erase(id);
}

std::size_t pendingAsyncCalls() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.calls.size();
}

void CALLBACK asyncStatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // the session and connection handles carry no call
  auto found = lookUp(context);
  if (!found) return;  // a call that ended already
  AsyncCall::Outcome outcome;
  outcome.status = status;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last word about the handle: WinHTTP no longer touches the call's buffers.
      found->call->closing();
      forgetCall(context);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      found->call->sent();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      // Documented as pointing to a DWORD, whatever length comes with it.
      outcome.bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      outcome.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      outcome.error = info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError
                                      : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    default:
      return;
  }
  found->call->complete(outcome);
  if (found->end == CallEnd::firstCompletion) forgetCall(context);
}

}  // namespace korvane::platform::windows_detail
