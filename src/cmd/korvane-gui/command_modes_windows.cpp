/*
 * Picks what one start of the program does from its first argument and carries out the requests
 * that need no window. parseMode gives the mode; runMode opens the log first, then quits a running
 * instance, runs the clean-up steps or sets the start at sign-in. Clean-up is a list of named
 * steps run in order through one command runner, which here is wrapped so that the log shows each
 * command line.
 */
#include "cmd/korvane-gui/command_modes.h"

#include <thread>

#include "app/tunnel.h"
#include "base/log.h"
#include "cmd/korvane-gui/host.h"
#include "cmd/korvane-gui/sign_in_start.h"
#include "cmd/korvane-gui/startup.h"
#include "cmd/korvane-gui/tray.h"
#include "platform/tool.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win_util.h"
#include "wg/windows_settings.h"
#include "wg/wintun_dll.h"

namespace korvane::gui {

using platform::windows_detail::widen;

namespace {

constexpr int kFindTries = 15;
constexpr auto kFindPause = std::chrono::milliseconds(200);

class LoggingRunner final : public wg::CommandRunner {
 public:
  LoggingRunner(std::shared_ptr<wg::CommandRunner> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<platform::ProcessResult> run(const std::string& tool, const std::vector<std::string>& args) override {
    std::vector<std::string> argv{platform::systemToolPath(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Quoted for the log only: the inner runner gets the tool and arguments unquoted. When quoting
    // fails, its error is logged instead and the command still runs.
    auto line = platform::windows_detail::quoteCommandLine(argv);
    logLine(prefix_ + (line ? *line : line.error().message()));
    return inner_->run(tool, args);
  }

 private:
  std::shared_ptr<wg::CommandRunner> inner_;
  std::string prefix_;
};

}  // namespace

// Looks at the first argument alone, so "--quit x" is Quit while "x --quit" is Desktop; an unknown
// switch also opens the desktop program.
Mode parseMode(const std::vector<std::string>& args) {
  if (args.empty()) return Mode::Desktop;
  const std::string& a = args.front();
  if (a == kBackgroundSwitch) return Mode::Background;
  if (a == "--quit") return Mode::Quit;
  if (a == "--cleanup") return Mode::Cleanup;
  if (a == "--start-at-sign-in=on") return Mode::StartAtSignInOn;
  if (a == "--start-at-sign-in=off") return Mode::StartAtSignInOff;
  return Mode::Desktop;
}

// True when no window turns up in 15 tries 200 ms apart (about 3 s) or the process ends within the
// limit, which starts counting only after the quit is posted.
bool quitRunning(std::chrono::milliseconds limit) {
  const std::wstring title = widen(kTitle);
  HWND window = nullptr;
  // The window may not be there yet when the instance is still starting.
  for (int i = 0; i < kFindTries && !window; ++i) {
    window = shell().FindWindowW(kWindowClass, title.c_str());
    if (!window) std::this_thread::sleep_for(kFindPause);
  }
  if (!window) return true;
  DWORD pid = 0;
  shell().GetWindowThreadProcessId(window, &pid);
  // Opened before the quit is posted: afterwards the process could be gone and its id reused.
  // SYNCHRONIZE is the one right that waiting needs.
  HANDLE process = pid ? ::OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
  // The tray menu's own "quit": the icon goes, the window closes, the exit runs as usual.
  shell().PostMessageW(window, WM_COMMAND, kCmdQuit, 0);
  // The quit has been posted, but without a handle its end cannot be confirmed.
  if (!process) return false;
  const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  ::CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

std::vector<CleanupStep> cleanupSteps() {
  std::vector<CleanupStep> steps;
  steps.push_back({std::string("task ") + kSignInTaskName, &deleteSignInTask});
  for (auto& s : wg::windowsLeftoverSteps()) steps.push_back({std::move(s.what), std::move(s.remove)});
  steps.push_back({std::string("adapter ") + app::kTunnelName, [](wg::CommandRunner&) {
                     return wg::removeWintunDriver(wg::defaultWintunSource(), app::kTunnelName);
                   }});
  return steps;
}

// A failed step does not stop the later ones; the result is how many failed.
int runCleanup(wg::CommandRunner& run, const std::vector<CleanupStep>& steps) {
  int failed = 0;
  for (const auto& step : steps) {
    Status s = step.remove(run);
    if (s) {
      logLine("clean-up: " + step.what + ": removed");
    } else {
      ++failed;
      logLine("clean-up: " + step.what + ": " + s.error().message());
    }
  }
  return failed;
}

std::shared_ptr<wg::CommandRunner> loggingRunner(std::shared_ptr<wg::CommandRunner> inner, std::string prefix) {
  return std::make_shared<LoggingRunner>(std::move(inner), std::move(prefix));
}

int runMode(Mode mode) {
  setupLog();
  switch (mode) {
    case Mode::Quit:
      logLine(std::string("Korvane GUI ") + kVersion + " asked to quit the running instance");
      if (!quitRunning(kQuitWait)) logLine("quit: the running instance has not ended in time");
      return 0;
    case Mode::Cleanup: {
      logLine(std::string("Korvane GUI ") + kVersion + " cleaning up before removal");
      auto run = loggingRunner(wg::systemRunner(), "clean-up runs: ");
      const int failed = runCleanup(*run, cleanupSteps());
      logLine("clean-up: done, " + std::to_string(failed) + " step(s) failed; data folders kept");
      // Failed steps show in the log only; the exit status stays 0.
      return 0;
    }
    case Mode::StartAtSignInOn:
    case Mode::StartAtSignInOff: {
      const bool on = mode == Mode::StartAtSignInOn;
      // The setting is stored first; if that fails, nothing is applied and the status is 1.
      if (Status s = setStartAtSignIn(on); !s) {
        logLine("start at sign-in: " + s.error().message());
        return 1;
      }
      applyStartAtSignIn(*wg::systemRunner());
      return 0;
    }
    case Mode::Desktop:
    case Mode::Background:
      break;
  }
  return 0;
}

}  // namespace korvane::gui
