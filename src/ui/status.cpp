#include "ui/status.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "app/snapshot_json.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/fs.h"
#include "ui/file_drop.h"

namespace korvane::ui {
namespace {

std::string dnsNote(const std::string& addr, const app::SystemDNS& system) {
  if (addr.empty()) return {};
  using State = app::SystemDNS::State;
  switch (system.state) {
    case State::kSet:
      return "系统解析已接管 .tsaly：本机的程序都能直接用「名字.tsaly」找到网里的设备，其他名字仍走原来的 DNS。";
    case State::kNoResolver:
      return "本机没有运行 systemd-resolved，系统解析不会把 .tsaly 交给网内解析：启用它后重新连接即可，在那之前可直接向 " +
             addr + " 查询设备名。";
    case State::kFailed:
      return "系统解析没能接管 .tsaly（" + system.detail + "），网内解析照常运行，设备名仍可直接向 " + addr + " 查询。";
    case State::kNone:
      break;
  }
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

// A peer's path as the device list shows it.
struct PathView {
  std::string text = kNoPath;
  bool reachable = false;
  bool operator==(const PathView&) const = default;
};

// Each raw peer's path at `now`, in the raw list's order: a peer with no session the tunnel
// made within the keys' lifetime is not reachable, whatever it registered or the control plane
// says of its presence.
// A path through the relay: to the peer's relayed address on the relay's server, or to a peer
// address this device answers through one of its channels.
std::vector<PathView> pathViews(const std::vector<types::Peer>& peers, const std::map<std::string, wg::LivePeer>& live,
                                const app::App::StatusInputs& in) {
  std::vector<PathView> out(peers.size());
  if (live.empty()) return out;
  std::string relayIp = in.relayServer.substr(0, in.relayServer.rfind(':'));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto hex = wg::keyToHex(peers[i].PublicKey);
    if (!hex) continue;
    auto it = live.find(*hex);
    if (it == live.end() || !wg::keepsEndpoint(it->second, in.now)) continue;
    const std::string& used = it->second.endpoint;
    const bool relayed = !relayIp.empty() && (used.substr(0, used.rfind(':')) == relayIp ||
                                              std::find(in.relayedPeers.begin(), in.relayedPeers.end(), used) !=
                                                  in.relayedPeers.end());
    out[i] = relayed ? PathView{"中继 " + in.relayHost, true} : PathView{"直连 " + used, true};
  }
  return out;
}

// Everything the document shows, read once; the document is written from it. byName points
// into rawPeers. Not copied: it holds a whole snapshot.
struct StatusParts {
  StatusParts() = default;
  StatusParts(const StatusParts&) = delete;
  StatusParts& operator=(const StatusParts&) = delete;

  app::Snapshot snap;
  // The index in rawPeers that each of snap's rows was made from.
  std::vector<std::size_t> rowSource;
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
  app::SystemDNS systemDns;
  std::shared_ptr<FileDrop> files;
  std::string controlURL;
  std::string inbox;
  // Aligned with rawPeers; pathOf finds a raw peer's entry.
  std::vector<PathView> paths;
  std::unordered_map<const types::Peer*, const PathView*> pathOf;
};

// What moves between polls without any change of the controller's records.
struct PollValues {
  TrafficCounters counters;
  std::shared_ptr<FileDrop> files;
  std::string inbox;
  std::map<std::string, wg::LivePeer> live;
};

PollValues pollValues(const app::App& a, const StatusSources& sources) {
  PollValues v;
  v.counters = sources.counters ? sources.counters() : TrafficCounters{};
  // The file drop's own locked calls come after the App's lock has been left.
  v.files = sources.files ? sources.files->Existing() : nullptr;
  v.inbox = platform::joinPath(a.dir(), "inbox");
  if (sources.paths) v.live = sources.paths();
  return v;
}

void gather(app::App::StatusInputs in, PollValues poll, const std::string& controlURL, StatusParts& p,
            std::vector<PathView> paths) {
  p.snap = std::move(in.head);
  p.snap.Peers = app::buildPeerViews(*in.peers, in.now, in.onlineFor, &p.rowSource);
  p.paths = std::move(paths);
  p.paths.resize(in.peers->size());
  // The rows' direct text, too, is what the tunnel uses, not what was registered.
  for (std::size_t k = 0; k < p.snap.Peers.size(); ++k) p.snap.Peers[k].Direct = p.paths[p.rowSource[k]].text;
  p.counters = poll.counters;
  p.connected = p.snap.Phase == app::kPhaseConnected;
  p.loggedIn = !p.snap.Username.empty();
  p.online = p.connected ? 1 : 0;
  for (const auto& v : p.snap.Peers) p.online += v.Online ? 1 : 0;
  p.total = p.loggedIn ? static_cast<std::int64_t>(p.snap.Peers.size()) + 1 : 0;

  p.rawPeers = std::move(in.peers);
  p.state = std::move(in.state);
  p.dnsAddr = std::move(in.dnsAddr);
  p.systemDns = std::move(in.systemDns);
  p.byName.reserve(p.rawPeers->size());
  for (const auto& raw : *p.rawPeers) p.byName[raw.Name] = &raw;
  for (std::size_t i = 0; i < p.rawPeers->size(); ++i) p.pathOf[&(*p.rawPeers)[i]] = &p.paths[i];
  if (p.state) p.routeNotes = wg::planPeerRoutes(*p.state, *p.rawPeers, in.controlIPs, in.localNetworks);
  for (const auto& n : p.routeNotes) p.notesByID[n.peerID] = &n;

  p.files = std::move(poll.files);
  p.controlURL = controlURL;
  p.inbox = std::move(poll.inbox);
}

// Where a kept text leaves room for a value that moves on its own: the bytes [begin, end) of the
// value (for the file drop, of its keys with the comma before them).
enum class HoleKind : unsigned char { kRx, kTx, kFiles, kSeen };
struct Hole {
  std::size_t begin = 0;
  std::size_t end = 0;
  HoleKind kind = HoleKind::kRx;
  Time seen{};  // kSeen: the last-seen time the age is told from
};

// Notes the holes while a json::Writer writes into `out`.
struct Marks {
  const std::string& out;
  std::vector<Hole>& holes;

  // The value just written, `bytes` long.
  void last(HoleKind kind, std::size_t bytes, Time seen = {}) { holes.push_back({out.size() - bytes, out.size(), kind, seen}); }
  void since(HoleKind kind, std::size_t begin) { holes.push_back({begin, out.size(), kind, {}}); }
};

std::size_t decimalBytes(std::uint64_t v) {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// The file drop's keys and the log, which follow the service and the program rather than the
// controller. Files are offered only over the tunnel, so without it nothing can arrive even
// while the listener is still bound.
template <class Out>
void describeFiles(Out& doc, const FileDrop* files, const std::string& inbox, bool connected) {
  if (files) {
    json::putValue(doc, "transfers", files->Items());
  } else {
    json::putNull(doc, "transfers");
  }
  json::put(doc, "auto_receive", files ? files->Auto() : false);
  json::put(doc, "inbox", inbox);
  json::put(doc, "logs", recentLogLines());
  const bool available = connected && files && files->Receiving();
  json::put(doc, "file_drop", std::string(available ? kFileDropAvailable : kFileDropUnavailable));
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

// The document's keys in their order, for a tree or for a json::Writer; `marks` (a Writer's
// only) notes where the values that move on their own went.
template <class Out>
void describe(Out& doc, const StatusParts& p, Marks* marks = nullptr) {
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
  if (marks) marks->last(HoleKind::kRx, decimalBytes(p.counters.rx));
  json::putUnsigned(doc, "tx_bytes", p.counters.tx);
  if (marks) marks->last(HoleKind::kTx, decimalBytes(p.counters.tx));
  json::put(doc, "magic_dns", p.state ? p.state->MagicDNS : false);
  json::put(doc, "dns_addr", p.dnsAddr);
  json::put(doc, "dns_note", dnsNote(p.dnsAddr, p.systemDns));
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
        // What this device offers the others, written as theirs are.
        json::put(self, "exit_node", p.state ? p.state->ProvideExit : false);
        json::put(self, "routes", p.state ? join(p.state->Advertise, " ") : std::string());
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
        const auto path = raw ? p.pathOf.find(raw) : p.pathOf.end();
        const bool known = path != p.pathOf.end();
        json::put(d, "path", known ? path->second->text : std::string(kNoPath));
        json::put(d, "reachable", known && path->second->reachable);
        json::put(d, "candidates", raw ? raw->Endpoints : std::vector<std::string>{});
        json::put(d, "exit_node", v.ExitNode);
        json::put(d, "routes", v.Routes);
        describeRoutes(d, p, raw);
      });
    }
  });
  const std::size_t filesAt = marks ? marks->out.size() : 0;
  describeFiles(doc, p.files.get(), p.inbox, p.connected);
  if (marks) marks->since(HoleKind::kFiles, filesAt);
  json::put(doc, "forward_note", std::string(kForwardNote));
  json::putArray(doc, "peers", [&](auto& peers) {
    for (std::size_t k = 0; k < snap.Peers.size(); ++k) {
      const app::PeerView& v = snap.Peers[k];
      json::addObject(peers, [&](auto& row) {
        // An age never needs escaping: digits, a space and Chinese text between its quotes.
        app::describe(row, v, [&] {
          if (marks) marks->last(HoleKind::kSeen, v.Seen.size() + 2, (*p.rawPeers)[p.rowSource[k]].LastSeenAt);
        });
      });
    }
  });
}

// Room for the text at once: the fixed keys and notes, and each peer's texts twice (its device
// entry and its row) with their keys.
std::size_t expectedSize(const StatusParts& p) {
  std::size_t n = 2048 + p.inbox.size() + p.controlURL.size();
  for (const auto& v : p.snap.Peers) {
    n += 300 + 2 * (v.Name.size() + v.VirtualIP.size() + v.Account.size() + v.Status.size() + v.Routes.size()) +
         v.Presence.size() + v.Seen.size() + 2 * v.Endpoint.size() + 2 * v.Direct.size() + 64;
  }
  return n;
}

void writeText(const StatusParts& parts, Marks* marks, std::string& out) {
  out.reserve(expectedSize(parts));
  json::Writer w(out);
  w.beginObject();
  describe(w, parts, marks);
  w.endObject();
}

}  // namespace

nlohmann::ordered_json PanelStatus(const app::App& a, const StatusSources& sources) {
  StatusParts parts;
  app::App::StatusInputs in = a.statusInputs();
  PollValues poll = pollValues(a, sources);
  std::vector<PathView> paths = pathViews(*in.peers, poll.live, in);
  gather(std::move(in), std::move(poll), sources.controlURL, parts, std::move(paths));
  json::Json doc = json::Json::object();
  describe(doc, parts);
  return doc;
}

std::string PanelStatusText(const app::App& a, const StatusSources& sources) {
  StatusParts parts;
  app::App::StatusInputs in = a.statusInputs();
  PollValues poll = pollValues(a, sources);
  std::vector<PathView> paths = pathViews(*in.peers, poll.live, in);
  gather(std::move(in), std::move(poll), sources.controlURL, parts, std::move(paths));
  std::string out;
  writeText(parts, nullptr, out);
  return out;
}

// One made document: what it was made from, its text, and the holes in it, in the text's order.
struct StatusText::Frame {
  app::App::StatusInputs in;
  // Each raw peer's place among the rows at `in.now`, in the raw list's order.
  std::vector<app::PeerRank> ranks;
  std::string controlURL;
  std::string inbox;
  // Each raw peer's path when it was made.
  std::vector<PathView> paths;
  std::string text;
  std::vector<Hole> holes;

  // Whether a document made from `cur` would read the same outside the holes. The records are
  // compared by identity (an installed one is never edited); the clock moves only the ages,
  // which are holes, and each peer's side of the online limit, which is checked here.
  bool matches(const app::App::StatusInputs& cur, const std::string& url, const std::string& curInbox,
               const std::vector<PathView>& curPaths) const {
    if (curPaths != paths) return false;
    if (cur.peers != in.peers || cur.state != in.state || cur.onlineFor != in.onlineFor || cur.dnsAddr != in.dnsAddr ||
        cur.systemDns != in.systemDns || cur.controlIPs != in.controlIPs || cur.localNetworks != in.localNetworks ||
        url != controlURL || curInbox != inbox || !(cur.head == in.head)) {
      return false;
    }
    const auto& peers = *cur.peers;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (app::peerRank(peers[i].LastSeenAt, cur.now, cur.onlineFor) != ranks[i]) return false;
    }
    return true;
  }

  // Made from `in`, with the values of this poll in its holes.
  static std::shared_ptr<const Frame> make(app::App::StatusInputs in, const PollValues& poll,
                                           const std::string& controlURL, std::vector<PathView> paths) {
    auto f = std::make_shared<Frame>();
    f->ranks.reserve(in.peers->size());
    for (const auto& peer : *in.peers) f->ranks.push_back(app::peerRank(peer.LastSeenAt, in.now, in.onlineFor));
    f->in = in;
    f->controlURL = controlURL;
    f->inbox = poll.inbox;
    f->paths = paths;
    StatusParts parts;
    gather(std::move(in), poll, controlURL, parts, std::move(paths));
    Marks marks{f->text, f->holes};
    writeText(parts, &marks, f->text);
    return f;
  }

  // The document at `now`: the kept text with each hole written afresh.
  void fill(std::string& out, Time now, const PollValues& poll) const {
    out.clear();
    out.reserve(text.size() + 1024);
    std::size_t at = 0;
    for (const Hole& h : holes) {
      out.append(text, at, h.begin - at);
      json::Writer w(out);  // a value of its own: no comma before it
      switch (h.kind) {
        case HoleKind::kRx: w.number(poll.counters.rx); break;
        case HoleKind::kTx: w.number(poll.counters.tx); break;
        case HoleKind::kFiles:
          out += ',';  // the hole starts at the comma that ends the key before it
          describeFiles(w, poll.files.get(), poll.inbox, in.head.Phase == app::kPhaseConnected);
          break;
        case HoleKind::kSeen: w.string(app::relTime(h.seen, now)); break;
      }
      at = h.end;
    }
    out.append(text, at);
    out += '\n';
  }
};

// Answers' texts kept, with their room, once sent, for later answers to write into.
struct StatusText::Buffers : std::enable_shared_from_this<StatusText::Buffers> {
  // More than the answers sent at once by the few pages a user keeps open.
  static constexpr std::size_t kSpare = 4;

  std::mutex mu;
  // Guarded by mu.
  std::vector<std::unique_ptr<std::string>> spare;

  // A buffer that comes back here when its last holder lets go, or is freed once the panel
  // has gone.
  std::shared_ptr<std::string> take(std::size_t size) {
    std::unique_ptr<std::string> s;
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        s = std::move(spare.back());
        spare.pop_back();
      }
    }
    // A buffer much larger than the document now is not held on to.
    if (!s || s->capacity() > 2 * size + 4096) s = std::make_unique<std::string>();
    std::weak_ptr<Buffers> home = weak_from_this();
    return std::shared_ptr<std::string>(s.release(), [home](std::string* p) {
      std::unique_ptr<std::string> back(p);
      if (auto b = home.lock()) {
        std::lock_guard lock(b->mu);
        if (b->spare.size() < kSpare) b->spare.push_back(std::move(back));
      }
    });
  }
};

StatusText::StatusText() : buffers_(std::make_shared<Buffers>()) {}
StatusText::~StatusText() = default;

std::shared_ptr<const std::string> StatusText::text(const app::App& a, const StatusSources& sources) {
  app::App::StatusInputs in = a.statusInputs();
  PollValues poll = pollValues(a, sources);
  std::shared_ptr<const Frame> frame;
  {
    std::lock_guard lock(mu_);
    frame = frame_;
  }
  // A session made or lost moves a peer's path: the text is made again, as for a record change.
  std::vector<PathView> paths = pathViews(*in.peers, poll.live, in);
  if (!frame || !frame->matches(in, sources.controlURL, poll.inbox, paths)) {
    // Made outside the lock: polls that come meanwhile make their own, none waits on another.
    frame = Frame::make(in, poll, sources.controlURL, std::move(paths));
    std::lock_guard lock(mu_);
    frame_ = frame;
    ++builds_;
  }
  auto out = buffers_->take(frame->text.size());
  frame->fill(*out, in.now, poll);
  return out;
}

std::uint64_t StatusText::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

}  // namespace korvane::ui
