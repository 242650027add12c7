/*
 * Converts the build's limit from seconds to milliseconds; without the macro, compilation stops.
 */
#include "platform/process.h"

#ifndef KORVANE_PROCESS_TIME_LIMIT
#error "the build must define KORVANE_PROCESS_TIME_LIMIT (seconds)"
#endif

namespace korvane::platform {

std::chrono::milliseconds processTimeLimit() { return std::chrono::seconds(KORVANE_PROCESS_TIME_LIMIT); }

}  // namespace korvane::platform
