// Running a child process with an argument list (no shell) and capturing its combined output.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

struct ProcessResult {
  int exitCode = 0;
  std::string output;  // standard output and standard error, interleaved as written
};

// argv[0] is looked up on the search path. An error only when the process could not run;
// a non-zero exit is reported in exitCode (-1 for a process ended by a signal, where there is
// no exit code).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv);

}  // namespace korvane::platform
