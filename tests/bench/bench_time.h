// Clocks for the benchmarks: the calling thread's CPU time and a steady wall clock, both in
// milliseconds. Linux only; thread-safe.
#pragma once

#include <time.h>

#include <chrono>

namespace korvane::bench {

inline double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace korvane::bench
