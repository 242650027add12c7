// Windows network settings around the tunnel, made with the system's own tools: the adapter's
// address and routes (netsh), host routes through the physical gateway (route), the inbound
// firewall rule "Tessaly" (netsh advfirewall), and forwarding with the NAT "t-saly" for
// 100.64.0.0/10 (powershell); the name resolution rule for ".tsaly" is here too, behind
// split_dns.h. Each function runs its commands on the caller's task through
// the given runner; thread-safe as far as the runner is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "wg/command_runner.h"
#include "wg/network_settings.h"

namespace korvane::wg {

inline constexpr const char* kWindowsNatName = "t-saly";
inline constexpr const char* kFirewallRuleName = "Tessaly";

// netsh with `args`. A failure whose output says the object already exists ("already exists",
// "已存在") is success; otherwise the error is the trimmed output, or the run's error when
// there is none.
Status runNetsh(CommandRunner& run, const std::vector<std::string>& args);
// powershell -NoProfile -NonInteractive -Command <command>. A failure is "<label>：<detail>",
// or ignored when the label is empty.
Status runPowerShell(CommandRunner& run, const std::string& command, const std::string& label);
// Static address and mask on adapter `name`, no gateway.
Status setInterfaceAddress(CommandRunner& run, const std::string& name, const std::string& cidr);
// Adds the inbound rule for the tunnel address on every call; never fails, never removes.
void allowFirewall(CommandRunner& run, const std::string& name, const std::string& cidr);
// The gateway of the first default route through a gateway, from netsh's route listing.
Result<std::string> windowsDefaultGateway(CommandRunner& run);
// A host route through the default gateway for each IP address of `ips`.
Status installWindowsBypass(CommandRunner& run, const std::vector<std::string>& ips);
Status syncWindowsNAT(CommandRunner& run, bool enable);

// What the tunnel leaves in place on purpose while the program stays installed (the firewall
// rule, the NAT), each taken away by one step when the program is uninstalled. Every step is
// tried whatever became of the ones before it; a step's error says what was left.
struct LeftoverStep {
  std::string what;  // for the log: what the step removes
  std::function<Status(CommandRunner&)> remove;
};
std::vector<LeftoverStep> windowsLeftoverSteps();

// The functions above as the tunnel driver's settings. Nothing is undone when the adapter
// closes: its address and routes vanish with it; the rule, the NAT and the host routes stay.
class WindowsSettings final : public NetworkSettings {
 public:
  explicit WindowsSettings(std::shared_ptr<CommandRunner> runner);
  Status setInterfaceAddress(const std::string& name, const std::string& cidr) override;
  Status addRoute(const std::string& name, const std::string& prefix) override;
  void deleteRoute(const std::string& name, const std::string& prefix) override;
  void allowFirewall(const std::string& name, const std::string& cidr) override;
  Status installBypass(const std::vector<std::string>& ips) override;
  Status syncNAT(bool enable) override;
  void adapterClosed(const std::string& name) override;

 private:
  std::shared_ptr<CommandRunner> run_;
};

}  // namespace korvane::wg
