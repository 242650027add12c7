// The program's log: one line per message, "2026/12/15 07:09:01 message", no levels.
// The desktop shell points it at "gui.log"; until then lines go to standard error.
// Thread-safe: lines from several threads never interleave.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace korvane {

// Takes ownership of `file` (may be null to go back to standard error).
void logToFile(std::FILE* file);
void logLine(std::string_view message);
// The prefix for a local time, for tests: "2026/12/15 07:09:01 ".
std::string logPrefix(std::time_t t);

}  // namespace korvane
