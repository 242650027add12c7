/*
 * Joins the engine's factories and the Linux network settings into one backend, and keeps a single
 * split DNS object for the process, made on the first call and shared afterwards.
 */
#include "wg/backend.h"
#include "wg/command_runner.h"
#include "wg/linux_settings.h"
#include "wg/split_dns.h"

namespace korvane::wg {

Backend systemBackend() {
  Backend b;
  b.createTun = engineTunFactory();
  b.tunFailure = "创建虚拟网卡失败。需要 root 权限（或 CAP_NET_ADMIN）以及 /dev/net/tun: ";
  b.createEngine = engineFactory();
  b.settings = std::make_shared<LinuxSettings>(systemRunner());
  return b;
}

}  // namespace korvane::wg

namespace korvane::wg {

std::shared_ptr<SplitDns> systemSplitDns() {
  static const std::shared_ptr<SplitDns> dns = linuxSplitDns(systemRunner());
  return dns;
}

}  // namespace korvane::wg
