#include "engine/processors.h"

#include <thread>

namespace korvane::engine {

std::size_t usableProcessors() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace korvane::engine
