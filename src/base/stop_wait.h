// Waiting on a condition variable until a predicate holds, a stop is requested or a deadline
// passes, without std::stop_callback.
//
// std::condition_variable_any's stop_token waits register a std::stop_callback. With GCC 12's
// libstdc++ for Windows (no futex: atomic waits fall back to a mutex and a condition variable
// that can miss a wake-up), destroying a stop_callback while another thread is still running it
// can wait forever. These waits look at the stop token at least every kStopPollInterval instead,
// so a stop is seen within that time on every platform. Thread-safe as the condition variable.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace korvane {

inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// Like std::condition_variable_any::wait_until(lock, stop, deadline, pred): answers pred().
template <class Clock, class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
               std::chrono::time_point<Clock> deadline, Pred pred) {
  while (!pred()) {
    if (stop.stop_requested()) return pred();
    const auto now = Clock::now();
    if (now >= deadline) return pred();
    const std::chrono::time_point<Clock> slice = now + kStopPollInterval;
    cv.wait_until(lock, std::min(deadline, slice));
  }
  return true;
}

// Like std::condition_variable_any::wait(lock, stop, pred): answers pred().
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
               Pred pred) {
  return waitUntil(cv, lock, stop, std::chrono::steady_clock::time_point::max(), std::move(pred));
}

}  // namespace korvane
