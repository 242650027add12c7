/*
 * Runs the system's tools for the network settings and puts failed runs into words: run() produces
 * the result that runFailure() reads.
 */
#include "wg/command_runner.h"

#include "platform/tool.h"

namespace korvane::wg {
namespace {

class SystemRunner final : public CommandRunner {
 public:
  Result<platform::ProcessResult> run(const std::string& tool, const std::vector<std::string>& args) override {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(platform::systemToolPath(tool));
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::runProcess(argv);
    if (!r) {
      // An error that already names the tool goes back unchanged, so the name is not put in front
      // twice.
      if (r.error().contains(tool)) return r;
      return errWrap(r.error(), tool + ": ");
    }
    r->output = platform::toolOutputText(std::move(r->output));
    return r;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> systemRunner() {
  static const std::shared_ptr<CommandRunner> runner = std::make_shared<SystemRunner>();
  return runner;
}

std::optional<Error> runFailure(const std::string& tool, const Result<platform::ProcessResult>& r) {
  if (!r) return r.error();
  // Exit code 3 from netsh gives "netsh: exit status 3"; the output is left out.
  if (r->exitCode == 0) return std::nullopt;
  return Error(tool + ": exit status " + std::to_string(r->exitCode));
}

}  // namespace korvane::wg
