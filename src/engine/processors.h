// How many processors this process may run on, which sets how many workers share a stage of
// the data path. Thread-safe.
#pragma once

#include <cstddef>

namespace korvane::engine {

// At least 1.
std::size_t usableProcessors();

// Workers per stage of the data path (reading the TUN device, or one socket of the binding).
// Two let one worker's system calls overlap the other's crypto, but only where there are
// processors to spare: on two, the turns the workers wait for cost more task switches than
// the overlap gains, and a tunnel carried less than with one worker.
inline std::size_t dataPathWorkers() { return usableProcessors() >= 4 ? 2 : 1; }

}  // namespace korvane::engine
