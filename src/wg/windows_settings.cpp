#include "wg/windows_settings.h"

#include "base/text.h"
#include "platform/unicode.h"
#include "wg/ip_text.h"
#include "wg/split_dns.h"
#include "wg/text_fields.h"

namespace korvane::wg {
namespace {

// The English phrase is compared in lower case, so "OBJECT ALREADY EXISTS" matches too. The local
// words are compared as they stand and must be UTF-8, like the output.
bool alreadyExists(const std::string& output, std::string_view localWords) {
  return platform::toLowerUnicode(output).find("already exists") != std::string::npos ||
         output.find(localWords) != std::string::npos;
}

// The trimmed output as the error, or the run's own error when the output says nothing.
Error outputError(const std::string& output, const Error& runError) {
  std::string_view trimmed = trimSpace(output);
  if (!trimmed.empty()) return Error(std::string(trimmed));
  return runError;
}

// Gives an empty string when the tool could not be run, which makes outputError fall back to the
// run's own error.
std::string outputOf(const Result<platform::ProcessResult>& r) { return r ? r->output : std::string(); }

constexpr const char* kNatRemoval = "Remove-NetNat -Name 't-saly' -Confirm:$false -ErrorAction SilentlyContinue";

}  // namespace

Status runNetsh(CommandRunner& run, const std::vector<std::string>& args) {
  auto r = run.run("netsh", args);
  // Holds an error both when the tool could not start and when it exited with a failure code. An
  // empty value means success, whatever was printed.
  auto failed = runFailure("netsh", r);
  if (!failed) return {};
  const std::string output = outputOf(r);
  if (alreadyExists(output, "已存在")) return {};
  return err(outputError(output, *failed));
}

Status runPowerShell(CommandRunner& run, const std::string& command, const std::string& label) {
  auto r = run.run("powershell", {"-NoProfile", "-NonInteractive", "-Command", command});
  auto failed = runFailure("powershell", r);
  if (!failed) return {};
  // Checked after the command has run, so an empty label hides the failure but does not skip the
  // work.
  if (label.empty()) return {};
  std::string detail(trimSpace(outputOf(r)));
  if (detail.empty()) detail = failed->message();
  return err(label + "：" + detail);
}

Status setInterfaceAddress(CommandRunner& run, const std::string& name, const std::string& cidr) {
  // Parsed before any command runs, so a malformed address leaves the adapter untouched.
  auto c = parseCIDR(trimSpace(cidr));
  if (!c) return errWrap(c.error(), "地址 " + cidr + ": ");
  Status s = runNetsh(run, {"interface", "ipv4", "set", "address", "name=" + name, "source=static",
                            "address=" + c->address, "mask=" + c->mask()});
  if (!s) return errWrap(s.error(), "设置虚拟网卡地址失败（需要管理员权限）: ");
  return {};
}

void allowFirewall(CommandRunner& run, const std::string& name, const std::string& cidr) {
  auto c = parseCIDR(trimSpace(cidr));
  // With no status to return, a malformed address simply adds no rule.
  if (!c) return;
  (void)runNetsh(run, {"advfirewall", "firewall", "add", "rule", std::string("name=") + kFirewallRuleName, "dir=in",
                       "action=allow", "interface=" + name, "localip=" + c->address, "profile=any"});
}

Result<std::string> windowsDefaultGateway(CommandRunner& run) {
  auto r = run.run("netsh", {"interface", "ipv4", "show", "route"});
  if (runFailure("netsh", r)) return err("读不到当前网关");
  for (std::string_view line : split(r->output, "\n")) {
    if (line.find("0.0.0.0/0") == std::string_view::npos) continue;
    auto fields = textFields(line);
    if (fields.empty()) continue;
    auto ip = canonicalIP(fields.back());
    // On-link default routes end in an interface name instead of an address.
    if (ip && *ip != "0.0.0.0" && *ip != "::") return *ip;
  }
  return err("读不到当前网关，不能启用出口，否则会把自己和网络断开");
}

Status installWindowsBypass(CommandRunner& run, const std::vector<std::string>& ips) {
  // Returns before the gateway lookup, so an empty list succeeds even on a machine without a
  // default route.
  if (ips.empty()) return {};
  auto gateway = windowsDefaultGateway(run);
  if (!gateway) return std::unexpected(gateway.error());
  for (const auto& ip : ips) {
    // Entries that are not IP addresses are skipped without an error, and they are not trimmed
    // first.
    if (!canonicalIP(ip)) continue;
    auto r = run.run("route", {"ADD", ip, "MASK", "255.255.255.255", *gateway});
    auto failed = runFailure("route", r);
    if (!failed) continue;
    const std::string output = outputOf(r);
    if (alreadyExists(output, "对象已存在")) continue;
    // Stops at the first real failure. Routes added earlier in the loop stay in place.
    return err(outputError(output, *failed));
  }
  return {};
}

Status syncWindowsNAT(CommandRunner& run, bool enable) {
  if (enable) {
    return runPowerShell(run,
                         "Get-NetIPInterface -AddressFamily IPv4 | Set-NetIPInterface -Forwarding Enabled; "
                         "$n = Get-NetNat -Name 't-saly' -ErrorAction SilentlyContinue; if (-not $n) { "
                         "New-NetNat -Name 't-saly' -InternalIPInterfaceAddressPrefix '100.64.0.0/10' }",
                         "开启出口失败。需要管理员，以及 Windows 10 或更高版本自带的网络地址转换");
  }
  return runPowerShell(run, kNatRemoval, "");
}

std::vector<LeftoverStep> windowsLeftoverSteps() {
  return {
      {std::string("firewall rule ") + kFirewallRuleName,
       [](CommandRunner& run) {
         return runNetsh(run, {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kFirewallRuleName});
       }},
      // The same removal an apply makes, but here a failure is worth a line in the log.
      {std::string("NAT ") + kWindowsNatName,
       [](CommandRunner& run) { return runPowerShell(run, kNatRemoval, std::string("NAT ") + kWindowsNatName); }},
      // Mesh DNS rules outlive the program on purpose only while it runs; a crash can leave one.
      {"NRPT rules for .tsaly",
       [](CommandRunner& run) { return runPowerShell(run, nrptRemoveCommand(), "NRPT rules for .tsaly"); }},
  };
}

WindowsSettings::WindowsSettings(std::shared_ptr<CommandRunner> runner) : run_(std::move(runner)) {}

Status WindowsSettings::setInterfaceAddress(const std::string& name, const std::string& cidr) {
  // The wg:: qualifier is needed, since the unqualified name would find this two-argument member
  // and not compile.
  return wg::setInterfaceAddress(*run_, name, cidr);
}

namespace {

// netsh keeps the two families apart: an IPv6 prefix given to the ipv4 context is refused.
const char* routeFamily(const std::string& prefix) {
  // A prefix that does not parse goes to the ipv4 context, leaving netsh to reject it.
  auto c = parseCIDR(prefix);
  return c && !c->ipv4 ? "ipv6" : "ipv4";
}

}  // namespace

Status WindowsSettings::addRoute(const std::string& name, const std::string& prefix) {
  // store=active keeps the route out of the persistent store, so it does not survive a restart.
  return runNetsh(*run_, {"interface", routeFamily(prefix), "add", "route", "prefix=" + prefix, "interface=" + name,
                          "metric=1", "store=active"});
}

void WindowsSettings::deleteRoute(const std::string& name, const std::string& prefix) {
  (void)runNetsh(*run_, {"interface", routeFamily(prefix), "delete", "route", "prefix=" + prefix, "interface=" + name});
}

void WindowsSettings::allowFirewall(const std::string& name, const std::string& cidr) {
  wg::allowFirewall(*run_, name, cidr);
}

Status WindowsSettings::installBypass(const std::vector<std::string>& ips) {
  return installWindowsBypass(*run_, ips);
}

Status WindowsSettings::syncNAT(bool enable) { return syncWindowsNAT(*run_, enable); }

void WindowsSettings::adapterClosed(const std::string&) {}

// ---- split DNS through the Name Resolution Policy Table ----

namespace {

// A failing cmdlet only writes an error and carries on; stopping at it makes PowerShell exit
// with a failure, so a rule that was not added is never reported as set.
constexpr const char* kStopOnError = "$ErrorActionPreference = 'Stop'; ";

std::string ourRules() {
  return std::string("Get-DnsClientNrptRule | Where-Object Comment -eq '") + kNrptComment + "'";
}

class WindowsSplitDns final : public SplitDns {
 public:
  explicit WindowsSplitDns(std::shared_ptr<CommandRunner> runner) : run_(std::move(runner)) {}

  SplitDnsOutcome apply(const std::string&, const std::string& server) override {
    auto at = parseResponderAddress(server);
    if (!at) return {SplitDnsOutcome::Kind::kFailed, "网内解析的地址不可用：" + shortDetail(server)};
    if (at->port != 53) {
      return {SplitDnsOutcome::Kind::kFailed,
              "Windows 只向 53 端口查询，网内解析现在在 " + std::to_string(at->port) + " 端口"};
    }
    Status s = runPowerShell(*run_, nrptAddCommand(at->ip), "添加名称解析策略失败");
    if (!s) return {SplitDnsOutcome::Kind::kFailed, shortDetail(s.error().message())};
    return {};
  }

  void remove(const std::string&) override { (void)runPowerShell(*run_, nrptRemoveCommand(), ""); }

  // Rules are the system's, not the adapter's: they outlive a crash and a restart alike.
  void sweep() override { remove(""); }

 private:
  std::shared_ptr<CommandRunner> run_;
};

}  // namespace

std::string nrptAddCommand(const std::string& ip) {
  // Ours are removed first, so a second apply (a new address, a reconnect) leaves one rule.
  return std::string(kStopOnError) + ourRules() + " | Remove-DnsClientNrptRule -Force; Add-DnsClientNrptRule " +
         "-Namespace '" + kSplitDnsNamespace + "' -NameServers '" + ip + "' -Comment '" + kNrptComment +
         "'; Clear-DnsClientCache";
}

std::string nrptRemoveCommand() {
  // The cache is flushed only when a rule went: answers it holds came through that rule.
  return std::string(kStopOnError) + "$r = @(" + ourRules() +
         "); if ($r.Count -gt 0) { $r | Remove-DnsClientNrptRule -Force; Clear-DnsClientCache }";
}

std::shared_ptr<SplitDns> windowsSplitDns(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<WindowsSplitDns>(std::move(runner));
}

}  // namespace korvane::wg
