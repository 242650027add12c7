// The tunnel's wanted configuration as one plain record, and its WireGuard configuration-file
// text (the format wg-quick reads). Plain values and pure functions; thread-safe, but two
// tasks must not write the same file at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "types/records.h"

namespace korvane::wg {

inline constexpr const char* kDefaultIfaceName = "korvane0";
inline constexpr int kDefaultListenPort = 51820;

// Copied into every call; nothing keeps or edits a caller's record.
struct InterfaceConfig {
  std::string Name;        // adapter name; empty means korvane0
  std::string PrivateKey;  // standard base64, 44 characters
  std::string Address;     // the adapter's IPv4 address in CIDR form ("100.64.0.7/32")
  std::string DNS;         // only for the file's DNS line; the engine ignores it
  std::vector<types::Peer> Peers;
  int ListenPort = 0;  // below 1: the WireGuard default to the engine, no line in the file
  std::string ConfPath;  // where the tunnel writes the file; empty means its default path
  std::string ExitPeer;  // ID of the peer that carries all other traffic; empty for none
  // Peer ID to the subnets reachable through that peer (extra allowed ranges in the engine).
  std::map<std::string, std::vector<std::string>> PeerCIDRs;
  // Prefixes routed into the tunnel besides the peers' own /32 addresses.
  std::vector<std::string> ExtraRoutes;
  // IPv4 hosts that keep the physical default gateway while an exit node carries the rest.
  std::vector<std::string> Bypass;
  bool ProvideNAT = false;  // this device shares its connection with the mesh

  // The configuration-file text. Values are written as they are; the file is a record for the
  // user and outside tools, and carries no subnet or exit-node routes.
  std::string Render() const;
  std::string ifaceName() const;

  bool operator==(const InterfaceConfig&) const = default;
};

// Writes Render() to `path`, making its folder (0700) first. The file holds the private key,
// so it is always left with the bits 0600, also when it existed before with others; the new
// text replaces the old one whole, never leaving a mix. File-system errors come back unchanged.
Status WriteQuickConfig(const std::string& path, const InterfaceConfig& config);

}  // namespace korvane::wg
