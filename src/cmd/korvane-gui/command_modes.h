// What the program does when started with a switch instead of as the desktop program: the
// installer's requests (quit the running instance, clean up what the tunnel left before the
// program is removed), the scheduled start at sign-in, and turning that start on or off.
// Runs on the program's first thread; the functions keep no state of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wg/command_runner.h"

namespace korvane::gui {

enum class Mode {
  Desktop,         // no switch: the window, the tray and the panel
  Background,      // --background: the same, but the window starts hidden in the tray
  Quit,            // --quit: ask the running instance of this log-on to quit, wait for its end
  Cleanup,         // --cleanup: remove the task, the firewall rule, the NAT and the adapter
  StartAtSignInOn,   // --start-at-sign-in=on
  StartAtSignInOff,  // --start-at-sign-in=off
};

// The first argument decides; no argument, or one this program does not know, is the desktop
// program, as a start from Explorer with odd arguments should still open the window.
Mode parseMode(const std::vector<std::string>& args);

// How long --quit waits for the running instance to end before the installer goes on anyway.
inline constexpr std::chrono::seconds kQuitWait{10};

// Finds the running instance's window the way a second start does, chooses its tray menu's
// "quit" for it, and waits up to `limit` for its process to end. False when an instance was
// found and had not ended in time.
bool quitRunning(std::chrono::milliseconds limit);

// One piece of the clean-up before uninstalling.
struct CleanupStep {
  std::string what;
  std::function<Status(wg::CommandRunner&)> remove;
};
// The sign-in task, then what the tunnel left (the firewall rule, the NAT), then the adapter.
std::vector<CleanupStep> cleanupSteps();
// Runs every step whatever became of the ones before, logging "clean-up: <what>: removed" or
// "clean-up: <what>: <error>". Returns the number of steps that failed.
int runCleanup(wg::CommandRunner& run, const std::vector<CleanupStep>& steps);

// A runner that logs each command line exactly as it is handed to Windows
// ("clean-up runs: <command line>") before running it with `inner`.
std::shared_ptr<wg::CommandRunner> loggingRunner(std::shared_ptr<wg::CommandRunner> inner, std::string prefix);

// Runs a mode other than Desktop and Background; returns the process's exit status.
int runMode(Mode mode);

}  // namespace korvane::gui
