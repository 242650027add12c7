#include "wg/backend.h"
#include "wg/command_runner.h"
#include "wg/windows_settings.h"

namespace korvane::wg {

Backend systemBackend() {
  Backend b;
  // The Wintun library is checked and loaded here, before the first adapter is made, once the
  // Windows engine joins the build.
  b.createTun = engineTunFactory();
  b.createEngine = engineFactory();
  b.settings = std::make_shared<WindowsSettings>(systemRunner());
  return b;
}

}  // namespace korvane::wg
