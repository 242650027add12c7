// Running the operating system's own command-line tools: where a tool is taken from, and its
// output as UTF-8 text. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform {

// The program to start for a system tool named by its bare name ("netsh", "ip"). Windows: the
// file in the system folder (System32), never one found on the search path; elsewhere the
// bare name, which the process runner looks up on the absolute entries of PATH.
std::string systemToolPath(std::string_view name);

// A tool's output as UTF-8. Windows console tools write in the console's OEM code page (936
// on Chinese systems); text that is not valid UTF-8 is read in that code page. Elsewhere the
// output is returned unchanged.
std::string toolOutputText(std::string output);

}  // namespace korvane::platform
