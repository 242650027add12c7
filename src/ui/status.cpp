#include "ui/status.h"

#include <ctime>
#include <map>
#include <string_view>

#include "app/app.h"
#include "app/snapshot_json.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/fs.h"
#include "ui/file_drop.h"

namespace korvane::ui {
namespace {

std::string dnsNote(const std::string& addr) {
  if (addr.empty()) return {};
  return "设备名使用「名字.tsaly」。本机查询发到 " + addr + "。只解析这一张网里的设备，不会改掉上网用的其他 DNS。";
}

std::string phaseText(const std::string& phase) {
  if (phase == app::kPhaseConnected) return "已连接";
  if (phase == app::kPhaseConnecting) return "连接中";
  return "未连接";
}

}  // namespace

std::string seenText(Time t) {
  if (isZero(t)) return {};
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &secs) != 0) return {};
#else
  if (localtime_r(&secs, &local) == nullptr) return {};
#endif
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
  return std::string(buf, n);
}

nlohmann::ordered_json PanelStatus(const app::App& a, const StatusSources& sources) {
  const app::Snapshot snap = a.Snapshot();
  const TrafficCounters counters = sources.counters ? sources.counters() : TrafficCounters{};

  const bool connected = snap.Phase == app::kPhaseConnected;
  const bool loggedIn = !snap.Username.empty();
  std::int64_t online = connected ? 1 : 0;
  for (const auto& p : snap.Peers) online += p.Online ? 1 : 0;
  const std::int64_t total = loggedIn ? static_cast<std::int64_t>(snap.Peers.size()) + 1 : 0;

  const auto rawPeers = a.Peers();
  const auto state = a.State();
  const std::string dnsAddr = a.DNSAddr();

  // When several raw peers share a name, the last one wins.
  std::map<std::string_view, const types::Peer*> byName;
  for (const auto& p : rawPeers) byName[p.Name] = &p;

  json::Json devices = json::Json::array();
  if (loggedIn) {
    json::Json self = json::Json::object();
    json::put(self, "name", snap.DeviceName);
    json::put(self, "virtual_ip", snap.VirtualIP);
    json::put(self, "account", snap.Username);
    json::put(self, "status", std::string(connected ? "在线" : "离线"));
    json::put(self, "online", connected);
    json::put(self, "self", true);
    json::put(self, "seen", std::string("本机"));
    devices.push_back(std::move(self));
  }
  for (const auto& v : snap.Peers) {
    const auto it = byName.find(v.Name);
    const types::Peer* raw = it == byName.end() ? nullptr : it->second;
    json::Json d = json::Json::object();
    json::put(d, "id", raw ? raw->ID : std::string());
    json::put(d, "name", v.Name);
    json::put(d, "virtual_ip", v.VirtualIP);
    json::put(d, "account", v.Account);
    json::put(d, "status", v.Status);
    json::put(d, "online", v.Online);
    json::put(d, "self", false);
    json::put(d, "seen", raw ? seenText(raw->LastSeenAt) : std::string());
    json::put(d, "exit_node", v.ExitNode);
    json::put(d, "routes", v.Routes);
    devices.push_back(std::move(d));
  }

  json::Json peers = json::Json::array();
  for (const auto& v : snap.Peers) {
    json::Json p = json::Json::object();
    app::toJson(p, v);
    peers.push_back(std::move(p));
  }

  // The file drop's own locked calls, after the App's lock has been left.
  std::shared_ptr<FileDrop> files = sources.files ? sources.files->Existing() : nullptr;

  json::Json doc = json::Json::object();
  json::put(doc, "product", std::string(kProduct));
  json::put(doc, "control_url", sources.controlURL);
  json::put(doc, "logged_in", loggedIn);
  json::put(doc, "username", snap.Username);
  json::put(doc, "device_name", snap.DeviceName);
  json::put(doc, "virtual_ip", snap.VirtualIP);
  json::put(doc, "tunnel", connected);
  json::put(doc, "phase", phaseText(snap.Phase));
  json::put(doc, "message", trimSpace(snap.Error).empty() ? snap.SyncError : snap.Error);
  json::put(doc, "network_name", snap.NetworkName);
  json::put(doc, "version", std::string(app::kVersion));
  json::put(doc, "online", online);
  json::put(doc, "total", total);
  doc["rx_bytes"] = counters.rx;
  doc["tx_bytes"] = counters.tx;
  json::put(doc, "magic_dns", state ? state->MagicDNS : false);
  json::put(doc, "dns_addr", dnsAddr);
  json::put(doc, "dns_note", dnsNote(dnsAddr));
  json::put(doc, "provide_exit", state ? state->ProvideExit : false);
  json::put(doc, "use_exit", state ? state->UseExit : std::string());
  if (state) {
    json::putNullable(doc, "advertise", state->Advertise);  // no subnets read as "no list"
  } else {
    doc["advertise"] = nullptr;
  }
  json::put(doc, "can_provide", true);
  json::put(doc, "can_advertise", true);
  doc["devices"] = std::move(devices);
  doc["transfers"] = files ? files->Items() : json::Json(nullptr);
  json::put(doc, "auto_receive", files ? files->Auto() : false);
  json::put(doc, "inbox", platform::joinPath(a.dir(), "inbox"));
  doc["logs"] = json::Json::array();
  json::put(doc, "file_drop", std::string(kFileDropAvailable));
  json::put(doc, "forward_note", std::string(kForwardNote));
  doc["peers"] = std::move(peers);
  return doc;
}

}  // namespace korvane::ui
