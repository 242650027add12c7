// Tessaly.exe: the desktop program (window, tray, panel), or, started with one of the switches
// of command_modes.h, one of the installer's and the scheduled start's requests.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/korvane-gui/command_modes.h"
#include "cmd/korvane-gui/host.h"
#include "cmd/korvane-gui/startup.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // Libraries are looked for in the system folder and the program's own, never in the current
  // or download folder. Failing that, nothing safer can be done, so start regardless.
  (void)korvane::platform::hardenLibrarySearch();
  using korvane::gui::Mode;
  const Mode mode = korvane::gui::parseMode(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  int status = 0;
  if (mode == Mode::Desktop || mode == Mode::Background) {
    korvane::gui::runShell(&korvane::gui::createWebView2Host, mode == Mode::Background);
  } else {
    status = korvane::gui::runMode(mode);
  }
  // Tasks still busy after the exit's limits (a heartbeat call, a slow panel request) end with
  // the process instead of being waited for.
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(status));
}
