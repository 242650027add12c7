// The door through which the tunnel's network settings run the system's tools (netsh, route
// and powershell on Windows; ip, nft and sysctl on Linux), so tests can record the exact
// command lines and answer for the tools. Implementations must be thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace korvane::wg {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `tool` (a bare name) with `args`, each one argument. An error only when the tool could
  // not be run to its end (missing, not startable, out of time); its text names the tool. A
  // non-zero exit is in exitCode, with the output as UTF-8.
  virtual Result<platform::ProcessResult> run(const std::string& tool, const std::vector<std::string>& args) = 0;
};

// The system's tools, through the process runner.
std::shared_ptr<CommandRunner> systemRunner();

// What a finished run says when it failed: its error, or "<tool>: exit status <n>"; nullopt
// when it exited with 0.
std::optional<Error> runFailure(const std::string& tool, const Result<platform::ProcessResult>& r);

}  // namespace korvane::wg
