// Building a Windows command line from an argument list so that the child's C runtime
// (CommandLineToArgvW and the MSVCRT rules) splits it back into exactly those arguments.
// Pure and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::platform::windows_detail {

// The program name cannot carry a quote (Windows file names have none, and its parsing
// differs from the arguments'), so one with '"' is refused.
Result<std::string> quoteCommandLine(const std::vector<std::string>& argv);

// One argument, quoted only when it needs to be.
std::string quoteArgument(const std::string& arg);

}  // namespace korvane::platform::windows_detail
