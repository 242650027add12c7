#include "wg/backend.h"
#include "wg/command_runner.h"
#include "wg/wintun_dll.h"
#include "wg/windows_settings.h"
#include "wg/split_dns.h"

namespace korvane::wg {

Backend systemBackend() {
  Backend b;
  // The Wintun library is checked and loaded by its full path before the first adapter is
  // made; the engine's later load by name then finds that module.
  b.prepare = [] { return ensureWintunDLL(); };
  b.createTun = engineTunFactory();
  b.createEngine = engineFactory();
  b.settings = std::make_shared<WindowsSettings>(systemRunner());
  return b;
}

}  // namespace korvane::wg

namespace korvane::wg {

std::shared_ptr<SplitDns> systemSplitDns() {
  static const std::shared_ptr<SplitDns> dns = windowsSplitDns(systemRunner());
  return dns;
}

}  // namespace korvane::wg
