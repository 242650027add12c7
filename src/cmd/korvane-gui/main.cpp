// Tessaly.exe: the desktop program (window, tray, panel). Nothing is read from the command line.
#include <cstdio>

#include "cmd/korvane-gui/host.h"
#include "cmd/korvane-gui/startup.h"

int main() {
  // Libraries are looked for in the system folder only, never in the current or download folder.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  korvane::gui::runShell(&korvane::gui::createWebView2Host);
  // Tasks still busy after the exit's limits (a heartbeat call, a slow panel request) end with
  // the process instead of being waited for.
  std::fflush(nullptr);
  ::ExitProcess(0);
}
