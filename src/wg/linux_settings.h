// Linux network settings around the tunnel, with the same meaning as the Windows ones and made
// with iproute2 and nftables: the adapter up with MTU 1280 and its address, routes into the
// adapter, host routes through the kernel's current default gateway, and one nftables table of
// ours ("inet t-saly") holding the inbound accept rule for the tunnel address and, while this
// computer shares its connection, forwarding and a masquerade for 100.64.0.0/10 (with IPv4
// forwarding switched on). Each change is made only when it differs from what this process
// already made, so applying an unchanged configuration again changes nothing on the system;
// everything made here is removed when the adapter closes. The resolvectl calls for ".tsaly" are
// here too, behind split_dns.h.
// Not thread-safe: the tunnel driver calls it under its lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wg/command_runner.h"
#include "wg/network_settings.h"

namespace korvane::wg {

inline constexpr const char* kLinuxTableName = "t-saly";
inline constexpr int kTunnelMTU = 1280;

struct DefaultGateway {
  std::string gateway;  // "192.168.1.1"
  std::string device;   // "eth0"
};

// The default route through a gateway with the lowest metric in the output of
// `ip -4 route show default`; nullopt when every default route is on-link or there is none.
std::optional<DefaultGateway> parseDefaultRoute(std::string_view listing);

class LinuxSettings final : public NetworkSettings {
 public:
  explicit LinuxSettings(std::shared_ptr<CommandRunner> runner);
  Status setInterfaceAddress(const std::string& name, const std::string& cidr) override;
  Status addRoute(const std::string& name, const std::string& prefix) override;
  void deleteRoute(const std::string& name, const std::string& prefix) override;
  void allowFirewall(const std::string& name, const std::string& cidr) override;
  Status installBypass(const std::vector<std::string>& ips) override;
  Status syncNAT(bool enable) override;
  void adapterClosed(const std::string& name) override;

 private:
  // What our nftables table holds.
  struct Table {
    std::string adapter;
    std::string address;  // the tunnel address the inbound rule accepts ("" for no rule)
    bool ipv4 = true;
    bool nat = false;
    bool operator==(const Table&) const = default;
  };

  Result<std::string> run(const std::string& tool, const std::vector<std::string>& args);
  Result<DefaultGateway> defaultGateway();
  Status syncTable();
  std::string tableScript(const Table& t) const;

  std::shared_ptr<CommandRunner> run_;
  std::string linkReady_;  // the adapter brought up with its MTU
  std::string address_;    // the address set on it ("100.64.0.7/32")
  std::map<std::string, DefaultGateway> bypass_;  // host routes we added, by address
  Table want_;
  std::optional<Table> have_;  // what the table holds now; nullopt: no table of ours
  bool forwardingTurnedOn_ = false;
};

}  // namespace korvane::wg
