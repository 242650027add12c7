#include "wg/linux_settings.h"

#include "base/text.h"
#include "wg/ip_text.h"
#include "wg/split_dns.h"
#include "wg/text_fields.h"

namespace korvane::wg {
namespace {

constexpr const char* kNatLabel = "开启出口失败。需要 root 权限，以及内核的 nftables 网络地址转换（nft 命令）";
constexpr const char* kAddressLabel = "设置虚拟网卡地址失败（需要管理员权限）: ";

// Interface names go into the nftables script between quotes: only the characters Linux tools
// use in names, so a name can never end the quoted string.
bool plainInterfaceName(const std::string& name) {
  // Linux keeps an interface name in 16 bytes with its closing zero, so 15 characters is the
  // longest.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Matches the kernel's answer when a route or address is already there, which the callers count as
// success.
bool fileExists(const std::string& output) { return output.find("File exists") != std::string::npos; }

}  // namespace

std::optional<DefaultGateway> parseDefaultRoute(std::string_view listing) {
  std::optional<DefaultGateway> best;
  long bestMetric = 0;
  for (std::string_view line : split(listing, "\n")) {
    auto f = textFields(line);
    if (f.empty() || f[0] != "default") continue;
    DefaultGateway g;
    long metric = 0;
    // Stops one field early, so each keyword tested has a value after it.
    for (std::size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") g.gateway = std::string(f[i + 1]);
      if (f[i] == "dev") g.device = std::string(f[i + 1]);
      // A line without a metric counts as 0, the kernel's most preferred value, and so beats one
      // with metric 100.
      if (f[i] == "metric") metric = static_cast<long>(parseInt(f[i + 1]).value_or(0));
    }
    auto ip = canonicalIP(g.gateway);
    // An on-link default has no "via", so its empty gateway fails here; a host route cannot be
    // sent through it.
    if (!ip || *ip == "0.0.0.0" || g.device.empty()) continue;
    g.gateway = *ip;
    // Strictly lower, so the first of two equal metrics stays.
    if (!best || metric < bestMetric) {
      best = g;
      bestMetric = metric;
    }
  }
  return best;
}

LinuxSettings::LinuxSettings(std::shared_ptr<CommandRunner> runner) : run_(std::move(runner)) {}

Result<std::string> LinuxSettings::run(const std::string& tool, const std::vector<std::string>& args) {
  auto r = run_->run(tool, args);
  auto failed = runFailure(tool, r);
  if (!failed) return r->output;
  // "ip route add 10.0.0.0/8 dev korvane0 metric 1: RTNETLINK answers: File exists"
  std::string command = tool;
  // An argument with a line break is an nftables script; the placeholder keeps the message to one
  // line.
  for (const auto& a : args) command += " " + (a.find('\n') == std::string::npos ? a : std::string("<script>"));
  std::string detail(trimSpace(r ? r->output : std::string()));
  // With no output to quote, the reason comes from runFailure; otherwise the tool's own words say
  // more.
  if (!r || detail.empty()) return errWrap(*failed, command + ": ");
  return err(command + ": " + detail);
}

Status LinuxSettings::setInterfaceAddress(const std::string& name, const std::string& cidr) {
  auto c = parseCIDR(trimSpace(cidr));
  if (!c) return errWrap(c.error(), "地址 " + cidr + ": ");
  if (!plainInterfaceName(name)) return err(std::string(kAddressLabel) + "bad interface name: " + name);
  // A new name means a new adapter: it must be brought up, and the address remembered for the old
  // one no longer counts.
  if (linkReady_ != name) {
    auto up = run("ip", {"link", "set", "dev", name, "mtu", std::to_string(kTunnelMTU), "up"});
    if (!up) return errWrap(up.error(), kAddressLabel);
    linkReady_ = name;
    address_.clear();
  }
  // Built from the parsed form, so another spelling of the same address compares equal and runs
  // nothing.
  const std::string want = c->address + "/" + std::to_string(c->bits);
  if (address_ == want) return {};
  if (!address_.empty()) (void)run("ip", {"address", "del", address_, "dev", name});
  auto added = run("ip", {"address", "add", want, "dev", name});
  if (!added && !fileExists(added.error().message())) return errWrap(added.error(), kAddressLabel);
  address_ = want;
  return {};
}

Status LinuxSettings::addRoute(const std::string& name, const std::string& prefix) {
  // deleteRoute passes the same metric, so it removes this route and not another one to the same
  // prefix.
  auto r = run("ip", {"route", "add", prefix, "dev", name, "metric", "1"});
  if (!r && !fileExists(r.error().message())) return std::unexpected(r.error());
  return {};
}

void LinuxSettings::deleteRoute(const std::string& name, const std::string& prefix) {
  (void)run("ip", {"route", "del", prefix, "dev", name, "metric", "1"});
}

// Unusable input leaves the wanted table as it was and reports nothing. The rule needs the bare
// address, so the prefix length is dropped.
void LinuxSettings::allowFirewall(const std::string& name, const std::string& cidr) {
  auto c = parseCIDR(trimSpace(cidr));
  if (!c || !plainInterfaceName(name)) return;
  want_.adapter = name;
  want_.address = c->address;
  want_.ipv4 = c->ipv4;
  // Written by syncNAT, which always follows, so the rule and the NAT chains change together
  // in one nftables transaction.
}

Result<DefaultGateway> LinuxSettings::defaultGateway() {
  auto listing = run("ip", {"-4", "route", "show", "default"});
  if (!listing) return err("读不到当前网关");
  auto g = parseDefaultRoute(*listing);
  if (!g) return err("读不到当前网关，不能启用出口，否则会把自己和网络断开");
  return *g;
}

Status LinuxSettings::installBypass(const std::vector<std::string>& ips) {
  // With nothing to keep off the tunnel, a computer without a gateway must not fail here.
  if (ips.empty()) return {};
  // Read on every call, so a move to another network is noticed and the host routes follow the new
  // gateway.
  auto gateway = defaultGateway();
  if (!gateway) return std::unexpected(gateway.error());
  for (const auto& text : ips) {
    auto ip = canonicalIP(text);
    // Only IPv4 traffic is sent through an exit node, so only IPv4 hosts need keeping off it.
    if (!ip || ip->find(':') != std::string::npos) continue;
    auto had = bypass_.find(*ip);
    if (had != bypass_.end()) {
      // Same gateway and device: the route stands. If either changed, the old route is deleted by
      // its old values before the new one is added.
      if (had->second.gateway == gateway->gateway && had->second.device == gateway->device) continue;
      (void)run("ip", {"route", "del", *ip + "/32", "via", had->second.gateway, "dev", had->second.device});
      bypass_.erase(had);
    }
    auto added = run("ip", {"route", "add", *ip + "/32", "via", gateway->gateway, "dev", gateway->device});
    // Only routes added here are recorded. One that already existed counts as success but stays
    // out of bypass_, so closing the adapter leaves it alone.
    if (added) {
      bypass_[*ip] = *gateway;
    } else if (!fileExists(added.error().message())) {
      return std::unexpected(added.error());
    }
  }
  return {};
}

Status LinuxSettings::syncNAT(bool enable) {
  if (enable) {
    if (!forwardingTurnedOn_) {
      auto now = run("sysctl", {"-n", "net.ipv4.ip_forward"});
      if (!now) return err(std::string(kNatLabel) + "：" + now.error().message());
      // Forwarding found on leaves the flag false, so it is never switched off later; only a
      // change made here is undone.
      if (trimSpace(*now) != "1") {
        auto on = run("sysctl", {"-q", "-w", "net.ipv4.ip_forward=1"});
        if (!on) return err(std::string(kNatLabel) + "：" + on.error().message());
        forwardingTurnedOn_ = true;
      }
    }
    // Without an earlier allowFirewall the table still needs an interface, so the adapter last
    // brought up is used.
    want_.adapter = want_.adapter.empty() ? linkReady_ : want_.adapter;
    want_.nat = true;
    Status s = syncTable();
    if (!s) return err(std::string(kNatLabel) + "：" + s.error().message());
    return {};
  }
  // Writes the table again without the NAT chains; the inbound rule stays.
  want_.nat = false;
  if (!want_.adapter.empty()) (void)syncTable();
  if (forwardingTurnedOn_) {
    (void)run("sysctl", {"-q", "-w", "net.ipv4.ip_forward=0"});
    forwardingTurnedOn_ = false;
  }
  return {};
}

std::string LinuxSettings::tableScript(const Table& t) const {
  const std::string table = std::string("inet ") + kLinuxTableName;
  const std::string dev = "\"" + t.adapter + "\"";
  // Adding before deleting makes the delete succeed whether or not an earlier run (or a run
  // that crashed) left the table behind; the whole script is one transaction.
  std::string s = "add table " + table + "\ndelete table " + table + "\nadd table " + table + "\n";
  s += "add chain " + table + " input { type filter hook input priority 0; policy accept; }\n";
  if (!t.address.empty()) {
    s += "add rule " + table + " input iifname " + dev + (t.ipv4 ? " ip" : " ip6") + " daddr " + t.address +
         " accept\n";
  }
  if (t.nat) {
    s += "add chain " + table + " forward { type filter hook forward priority 0; policy accept; }\n";
    s += "add rule " + table + " forward iifname " + dev + " accept\n";
    // Towards the tunnel this rule accepts only replies to connections already known.
    s += "add rule " + table + " forward oifname " + dev + " ct state established,related accept\n";
    s += "add chain " + table + " postrouting { type nat hook postrouting priority 100; policy accept; }\n";
    s += "add rule " + table + " postrouting ip saddr 100.64.0.0/10 oifname != " + dev + " masquerade\n";
  }
  return s;
}

Status LinuxSettings::syncTable() {
  // have_ changes only after nft succeeds, so a failed write is tried again on the next call.
  if (have_ && *have_ == want_) return {};
  if (!plainInterfaceName(want_.adapter)) return err("bad interface name: " + want_.adapter);
  auto r = run("nft", {tableScript(want_)});
  if (!r) return std::unexpected(r.error());
  have_ = want_;
  return {};
}

// Results are ignored so that one failed step does not stop the rest. The adapter's own address
// and routes need no command, as the kernel drops them with the interface. Host routes run through
// another device and would outlive it, so they are deleted one by one.
void LinuxSettings::adapterClosed(const std::string&) {
  if (have_) {
    (void)run("nft", {"delete", "table", "inet", kLinuxTableName});
    have_.reset();
  }
  want_ = Table{};
  for (const auto& [ip, g] : bypass_) {
    (void)run("ip", {"route", "del", ip + "/32", "via", g.gateway, "dev", g.device});
  }
  bypass_.clear();
  if (forwardingTurnedOn_) {
    (void)run("sysctl", {"-q", "-w", "net.ipv4.ip_forward=0"});
    forwardingTurnedOn_ = false;
  }
  // Forgotten even if the next adapter has the same name, so that it is brought up and given its
  // address afresh.
  linkReady_.clear();
  address_.clear();
}

// ---- split DNS through systemd-resolved ----

namespace {

// What resolvectl says when there is no resolved to talk to: no system bus at all, or a bus
// on which nobody provides resolved's name.
bool resolverAbsent(const Result<platform::ProcessResult>& r) {
  if (!r) return true;  // resolvectl itself is missing: so is resolved
  const std::string& out = r->output;
  for (const char* sign : {"sd_bus_open_system", "Failed to connect to bus", "org.freedesktop.resolve1",
                           "Could not activate remote peer", "not provided by any .service"}) {
    if (out.find(sign) != std::string::npos) return true;
  }
  return false;
}

// resolvectl takes the link as a bare argument, where a leading dash would read as an option.
bool linkArgument(const std::string& name) { return plainInterfaceName(name) && name.front() != '-'; }

// resolvectl over D-Bus rather than resolved's D-Bus interface directly: the same door as every
// other system change here (a child process through the runner, recorded in tests), no bus
// library in the client, and the tool's own error texts for the panel. It costs one short
// process per step, and runs only when the tunnel comes up or the feature changes.
class LinuxSplitDns final : public SplitDns {
 public:
  explicit LinuxSplitDns(std::shared_ptr<CommandRunner> runner) : run_(std::move(runner)) {}

  SplitDnsOutcome apply(const std::string& adapter, const std::string& server) override {
    auto at = parseResponderAddress(server);
    if (!at) return {SplitDnsOutcome::Kind::kFailed, "网内解析的地址不可用：" + shortDetail(server)};
    if (!linkArgument(adapter)) return {SplitDnsOutcome::Kind::kFailed, "虚拟网卡名不可用：" + shortDetail(adapter)};
    const std::string domain = std::string("~") + (kSplitDnsNamespace + 1);
    // The routing-only domain and the end of the default route come before the server, so the
    // link is never, even for a moment, a place resolved sends every other name to.
    const std::vector<std::vector<std::string>> steps = {
        {"domain", adapter, domain},
        {"default-route", adapter, "false"},
        {"dns", adapter, at->port == 53 ? at->ip : at->ip + ":" + std::to_string(at->port)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto r = run_->run("resolvectl", steps[i]);
      auto failed = runFailure("resolvectl", r);
      if (!failed) continue;
      if (i > 0) remove(adapter);  // nothing half made stays behind
      if (resolverAbsent(r)) return {SplitDnsOutcome::Kind::kNoResolver, {}};
      std::string detail = shortDetail(r ? r->output : std::string());
      if (detail.empty()) detail = shortDetail(failed->message());
      return {SplitDnsOutcome::Kind::kFailed, "resolvectl " + steps[i][0] + ": " + detail};
    }
    return {};
  }

  void remove(const std::string& adapter) override {
    if (!linkArgument(adapter)) return;
    (void)run_->run("resolvectl", {"revert", adapter});
  }

  // resolved keeps these settings on the link only, and the tunnel's link goes with the process
  // that held it: after a crash there is nothing left to take back.
  void sweep() override {}

 private:
  std::shared_ptr<CommandRunner> run_;
};

}  // namespace

std::shared_ptr<SplitDns> linuxSplitDns(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<LinuxSplitDns>(std::move(runner));
}

}  // namespace korvane::wg
