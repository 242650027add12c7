#include "engine/processors.h"

#include <sched.h>

#include <thread>

namespace korvane::engine {

std::size_t usableProcessors() {
  // The affinity mask, not the machine's count: a process pinned to two of many processors
  // (taskset, a container's cpuset) has two.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return std::size_t(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace korvane::engine
