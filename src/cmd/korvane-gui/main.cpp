// Tessaly.exe: the desktop program (window, tray, panel). Nothing is read from the command line.
#include <cstdio>

#include "cmd/korvane-gui/host.h"
#include "cmd/korvane-gui/startup.h"
#include "platform/system.h"

int main() {
  // Libraries are looked for in the system folder and the program's own, never in the current
  // or download folder. Failing that, nothing safer can be done, so start regardless.
  (void)korvane::platform::hardenLibrarySearch();
  korvane::gui::runShell(&korvane::gui::createWebView2Host);
  // Tasks still busy after the exit's limits (a heartbeat call, a slow panel request) end with
  // the process instead of being waited for.
  std::fflush(nullptr);
  ::ExitProcess(0);
}
