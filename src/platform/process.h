// Running a child process with an argument list (no shell) and capturing its combined output.
// Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

struct ProcessResult {
  int exitCode = 0;
  std::string output;  // standard output and standard error, interleaved as written
};

// How long a child may run before it is ended (the build's KORVANE_PROCESS_TIME_LIMIT, in
// seconds): callers hold locks while a system tool runs, and a tool that hangs must not hold
// them for good.
std::chrono::milliseconds processTimeLimit();

// argv[0] is looked up on the search path. An error when the process could not run, or when
// it ran past `limit`: then it is ended (with whatever it started) and the error says
// "<tool>: timeout after …". A non-zero exit is reported in exitCode (-1 for a process ended
// by a signal, where there is no exit code).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv);
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace korvane::platform
