#include "wg/config.h"

#include <string_view>

#include "platform/fs.h"

namespace korvane::wg {
namespace {

// Peer names, keys and endpoints come from the control plane, that is from other people's
// devices. A line break inside one would start lines of its own in the file, such as an
// [Interface] section with a PostUp command that wg-quick runs as root; so every control
// character becomes a blank and each value stays on its line.
std::string oneLine(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return s;
}

}  // namespace

std::string InterfaceConfig::Render() const {
  std::string out;
  out += "[Interface]\n";
  out += "PrivateKey = " + oneLine(PrivateKey) + "\n";
  out += "Address = " + oneLine(Address) + "\n";
  if (ListenPort > 0) out += "ListenPort = " + std::to_string(ListenPort) + "\n";
  if (!DNS.empty()) out += "DNS = " + oneLine(DNS) + "\n";
  out += "\n";
  for (const types::Peer& p : Peers) {
    out += "[Peer]\n";
    out += "# " + oneLine(p.Name) + " (" + oneLine(p.ID) + ")\n";
    out += "PublicKey = " + oneLine(p.PublicKey) + "\n";
    out += "AllowedIPs = " + oneLine(p.VirtualIP) + "/32\n";
    // Only the first endpoint: WireGuard takes one, and the control plane lists the best first.
    if (!p.Endpoints.empty() && !p.Endpoints.front().empty()) {
      out += "Endpoint = " + oneLine(p.Endpoints.front()) + "\n";
    }
    out += "PersistentKeepalive = 25\n";
    out += "\n";
  }
  return out;
}

std::string InterfaceConfig::ifaceName() const {
  return Name.empty() ? std::string(kDefaultIfaceName) : Name;
}

Status WriteQuickConfig(const std::string& path, const InterfaceConfig& config) {
  if (auto st = platform::makeDirs(platform::dirName(path), 0700); !st) return st;
  return platform::writeFileAtomic(path, config.Render(), 0600);
}

}  // namespace korvane::wg
