// The lock that orders this process's reads and changes of its environment: glibc's getenv and
// the environ walk of posix_spawn are not safe against a concurrent setenv. Thread-safe.
#pragma once

#include <shared_mutex>

namespace korvane::platform::linux_detail {

std::shared_mutex& environmentMutex();

}  // namespace korvane::platform::linux_detail
