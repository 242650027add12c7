#include "platform/windows/command_line.h"

namespace korvane::platform::windows_detail {

std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote the backslashes are doubled too, or they would escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> quoteCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("empty argument list");
  const std::string& program = argv[0];
  if (program.find('"') != std::string::npos) return err("program name contains a quote");
  // The program name ends at the first blank unless quoted, and backslashes in it are taken
  // literally, so it is quoted plainly.
  std::string line = program.find_first_of(" \t") == std::string::npos ? program : "\"" + program + "\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line.push_back(' ');
    line += quoteArgument(argv[i]);
  }
  return line;
}

}  // namespace korvane::platform::windows_detail
