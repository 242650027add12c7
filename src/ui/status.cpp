#include "ui/status.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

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

namespace {

// The "seen" texts of one document: peers seen in the same minute share one local-time
// conversion. Time zones move by whole minutes, so one minute of UTC is one minute of local time.
class SeenTexts {
 public:
  const std::string& operator()(Time t) {
    const auto minute = std::chrono::floor<std::chrono::minutes>(t).time_since_epoch().count();
    auto [it, fresh] = texts_.try_emplace(minute);
    if (fresh) it->second = seenText(t);
    return it->second;
  }

 private:
  std::unordered_map<std::int64_t, std::string> texts_;
};

// Everything the document shows, read once; the document is written from it. byName points
// into rawPeers. Not copied: it holds a whole snapshot.
struct StatusParts {
  StatusParts() = default;
  StatusParts(const StatusParts&) = delete;
  StatusParts& operator=(const StatusParts&) = delete;

  app::Snapshot snap;
  TrafficCounters counters;
  bool connected = false;
  bool loggedIn = false;
  std::int64_t online = 0;
  std::int64_t total = 0;
  std::shared_ptr<const std::vector<types::Peer>> rawPeers;
  // When several raw peers share a name, the last one wins.
  std::unordered_map<std::string_view, const types::Peer*> byName;
  std::shared_ptr<const client::LocalState> state;
  // What becomes of each raw peer's advertised routes; byID points into it.
  std::vector<wg::PeerRouteNotes> routeNotes;
  std::unordered_map<std::string_view, const wg::PeerRouteNotes*> notesByID;
  std::string dnsAddr;
  std::shared_ptr<FileDrop> files;
  std::string controlURL;
  std::string inbox;
};

void gather(const app::App& a, const StatusSources& sources, StatusParts& p) {
  p.snap = a.Snapshot();
  p.counters = sources.counters ? sources.counters() : TrafficCounters{};
  p.connected = p.snap.Phase == app::kPhaseConnected;
  p.loggedIn = !p.snap.Username.empty();
  p.online = p.connected ? 1 : 0;
  for (const auto& v : p.snap.Peers) p.online += v.Online ? 1 : 0;
  p.total = p.loggedIn ? static_cast<std::int64_t>(p.snap.Peers.size()) + 1 : 0;

  p.rawPeers = a.SharedPeers();
  p.state = a.State();
  p.dnsAddr = a.DNSAddr();
  p.byName.reserve(p.rawPeers->size());
  for (const auto& raw : *p.rawPeers) p.byName[raw.Name] = &raw;
  p.routeNotes = a.RouteNotes();
  for (const auto& n : p.routeNotes) p.notesByID[n.peerID] = &n;

  // The file drop's own locked calls come after the App's lock has been left.
  p.files = sources.files ? sources.files->Existing() : nullptr;
  p.controlURL = sources.controlURL;
  p.inbox = platform::joinPath(a.dir(), "inbox");
}

// Whose word a peer's routes need: "own" (the user's own account, none), "allowed" (the user
// allowed this device) or "not_allowed".
std::string routeConsent(const StatusParts& p, const types::Peer& raw) {
  if (p.state && wg::ownAccountPeer(*p.state, raw)) return "own";
  if (p.state && std::find(p.state->RouteConsent.begin(), p.state->RouteConsent.end(), raw.ID) !=
                     p.state->RouteConsent.end()) {
    return "allowed";
  }
  return "not_allowed";
}

// A peer's advertised routes with what became of each ("installed", "skipped", "waiting") and
// why, and whose consent they need.
template <class Out>
void describeRoutes(Out& d, const StatusParts& p, const types::Peer* raw) {
  const auto it = raw ? p.notesByID.find(raw->ID) : p.notesByID.end();
  json::putArray(d, "route_states", [&](auto& list) {
    if (it == p.notesByID.end()) return;
    for (const auto& n : it->second->routes) {
      json::addObject(list, [&](auto& row) {
        json::put(row, "route", n.route);
        json::put(row, "state", n.state);
        json::put(row, "reason", n.reason);
      });
    }
  });
  json::put(d, "route_consent", raw ? routeConsent(p, *raw) : std::string("not_allowed"));
}

// The document's keys in their order, for a tree or for a json::Writer.
template <class Out>
void describe(Out& doc, const StatusParts& p) {
  const app::Snapshot& snap = p.snap;
  json::put(doc, "product", std::string(kProduct));
  json::put(doc, "control_url", p.controlURL);
  json::put(doc, "logged_in", p.loggedIn);
  json::put(doc, "username", snap.Username);
  json::put(doc, "device_name", snap.DeviceName);
  json::put(doc, "virtual_ip", snap.VirtualIP);
  json::put(doc, "tunnel", p.connected);
  json::put(doc, "phase", phaseText(snap.Phase));
  json::put(doc, "message", trimSpace(snap.Error).empty() ? snap.SyncError : snap.Error);
  json::put(doc, "network_name", snap.NetworkName);
  json::put(doc, "version", std::string(app::kVersion));
  json::put(doc, "online", p.online);
  json::put(doc, "total", p.total);
  json::putUnsigned(doc, "rx_bytes", p.counters.rx);
  json::putUnsigned(doc, "tx_bytes", p.counters.tx);
  json::put(doc, "magic_dns", p.state ? p.state->MagicDNS : false);
  json::put(doc, "dns_addr", p.dnsAddr);
  json::put(doc, "dns_note", dnsNote(p.dnsAddr));
  json::put(doc, "provide_exit", p.state ? p.state->ProvideExit : false);
  json::put(doc, "use_exit", p.state ? p.state->UseExit : std::string());
  if (p.state) {
    json::putNullable(doc, "advertise", p.state->Advertise);  // no subnets read as "no list"
  } else {
    json::putNull(doc, "advertise");
  }
  json::put(doc, "can_provide", true);
  json::put(doc, "can_advertise", true);
  json::putArray(doc, "devices", [&](auto& devices) {
    if (p.loggedIn) {
      json::addObject(devices, [&](auto& self) {
        json::put(self, "name", snap.DeviceName);
        json::put(self, "virtual_ip", snap.VirtualIP);
        json::put(self, "account", snap.Username);
        json::put(self, "status", std::string(p.connected ? "在线" : "离线"));
        json::put(self, "online", p.connected);
        json::put(self, "self", true);
        json::put(self, "seen", std::string("本机"));
      });
    }
    SeenTexts seen;
    for (const auto& v : snap.Peers) {
      const auto it = p.byName.find(v.Name);
      const types::Peer* raw = it == p.byName.end() ? nullptr : it->second;
      json::addObject(devices, [&](auto& d) {
        json::put(d, "id", raw ? raw->ID : std::string());
        json::put(d, "name", v.Name);
        json::put(d, "virtual_ip", v.VirtualIP);
        json::put(d, "account", v.Account);
        json::put(d, "status", v.Status);
        json::put(d, "online", v.Online);
        json::put(d, "self", false);
        json::put(d, "seen", raw ? seen(raw->LastSeenAt) : std::string());
        json::put(d, "exit_node", v.ExitNode);
        json::put(d, "routes", v.Routes);
        describeRoutes(d, p, raw);
      });
    }
  });
  if (p.files) {
    json::putValue(doc, "transfers", p.files->Items());
  } else {
    json::putNull(doc, "transfers");
  }
  json::put(doc, "auto_receive", p.files ? p.files->Auto() : false);
  json::put(doc, "inbox", p.inbox);
  json::putArray(doc, "logs", [](auto&) {});
  json::put(doc, "file_drop", std::string(p.files && p.files->Receiving() ? kFileDropAvailable : kFileDropUnavailable));
  json::put(doc, "forward_note", std::string(kForwardNote));
  json::putArray(doc, "peers", [&](auto& peers) {
    for (const auto& v : snap.Peers) json::addObject(peers, [&](auto& row) { app::describe(row, v); });
  });
}

// Room for the text at once: the fixed keys and notes, and each peer's texts twice (its device
// entry and its row) with their keys.
std::size_t expectedSize(const StatusParts& p) {
  std::size_t n = 2048 + p.inbox.size() + p.controlURL.size();
  for (const auto& v : p.snap.Peers) {
    n += 300 + 2 * (v.Name.size() + v.VirtualIP.size() + v.Account.size() + v.Status.size() + v.Routes.size()) +
         v.Presence.size() + v.Seen.size() + v.Endpoint.size() + v.Direct.size();
  }
  return n;
}

}  // namespace

nlohmann::ordered_json PanelStatus(const app::App& a, const StatusSources& sources) {
  StatusParts parts;
  gather(a, sources, parts);
  json::Json doc = json::Json::object();
  describe(doc, parts);
  return doc;
}

std::string PanelStatusText(const app::App& a, const StatusSources& sources) {
  StatusParts parts;
  gather(a, sources, parts);
  std::string out;
  out.reserve(expectedSize(parts));
  json::Writer w(out);
  w.beginObject();
  describe(w, parts);
  w.endObject();
  return out;
}

}  // namespace korvane::ui
