// The program's log: one line per message, "2026/12/15 07:09:01 message", no levels.
// The desktop shell points it at "gui.log"; until then lines go to standard error. The last
// lines are also kept in memory for the panel's log view.
// Thread-safe: lines from several threads never interleave.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// How many lines recentLogLines keeps, and how long one of them may be there (in bytes, cut
// at a character's end and marked with "…"); the file gets each line whole.
inline constexpr std::size_t kRecentLogLines = 200;
inline constexpr std::size_t kRecentLogLineBytes = 2048;

// Takes ownership of `file` (may be null to go back to standard error).
void logToFile(std::FILE* file);
void logLine(std::string_view message);
// The prefix for a local time, for tests: "2026/12/15 07:09:01 ".
std::string logPrefix(std::time_t t);

// The last lines logged, oldest first, each with its prefix and without its line end.
std::vector<std::string> recentLogLines();

// How long a text stays hidden: as long as the program runs (the panel's token), or until
// newer texts of its kind have taken its place (session tokens, which each sign-in replaces).
enum class HideFor { kProgram, kSession };

// From now on `secret` is written as "[hidden]" wherever a line holds it, in the file and in
// memory: for texts whose only protection is that nobody sees them, in case some tool's output
// or error quotes them. Texts shorter than 8 bytes are not taken: they would hide ordinary
// words. A few of each kind are held: past that, further texts for the program's life are not
// taken, and the oldest session texts give way.
void hideInLog(std::string secret, HideFor how = HideFor::kProgram);

}  // namespace korvane
