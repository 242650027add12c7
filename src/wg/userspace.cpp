#include "wg/userspace.h"

#include <condition_variable>
#include <map>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "wg/ip_text.h"

namespace korvane::wg {

std::string defaultConfPath(const std::string& adapter) {
  const std::string base = platform::userCacheDir().value_or(".");
  return platform::joinPath(platform::joinPath(base, "korvane"), adapter + ".conf");
}

userspace::userspace(Backend backend, ResolveFunc resolve)
    : backend_(std::move(backend)), resolve_(std::move(resolve)) {
  if (backend_.watchEvery > Duration::zero()) {
    watcher_ = std::jthread([this](std::stop_token stop) {
      std::mutex waitMu;
      std::condition_variable never;
      while (!stop.stop_requested()) {
        {
          std::unique_lock lock(waitMu);
          (void)waitUntil(never, lock, stop, std::chrono::steady_clock::now() + backend_.watchEvery,
                          [] { return false; });
        }
        if (!stop.stop_requested()) watch();
      }
    });
  }
}

userspace::~userspace() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::lock_guard lock(mu_);
  closeLocked();
}

Status userspace::Apply(const InterfaceConfig& cfg) {
  const std::string name = cfg.ifaceName();
  const std::string path = cfg.ConfPath.empty() ? defaultConfPath(name) : cfg.ConfPath;
  // Written before the lock: only the engine steps are serialised between callers.
  if (Status s = WriteQuickConfig(path, cfg); !s) return s;
  if (Status s = applyUserspace(cfg); !s) return std::unexpected(wrapAround(s.error(), "", "\n已写入配置: " + path));
  return {};
}

Status userspace::applyUserspace(const InterfaceConfig& cfg) {
  std::lock_guard lock(mu_);
  Status s = applyLocked(cfg);
  // A tunnel that is not what was asked for is not left half made: the adapter, its routes and
  // rules go, and the next connect starts clean.
  if (!s) {
    logLine("tunnel " + cfg.ifaceName() + ": apply failed, closed: " + s.error().message());
    closeLocked();
  }
  return s;
}

Time userspace::wallNow() const { return backend_.wallClock ? backend_.wallClock() : systemNow(); }

Status userspace::applyLocked(const InterfaceConfig& cfg) {
  if (backend_.prepare) {
    if (Status s = backend_.prepare(); !s) return s;
  }
  const std::string name = cfg.ifaceName();
  // An address that is not CIDR fails here, before the system is touched at all.
  if (auto c = parseCIDR(trimSpace(cfg.Address)); !c) return errWrap(c.error(), "地址 " + cfg.Address + ": ");

  if (!engine_ || adapter_ != name || (gone_ && gone_->load())) {
    closeLocked();
    auto tun = backend_.createTun(name, kAdapterMTU);
    if (!tun) return errWrap(tun.error(), backend_.tunFailure);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto engine = backend_.createEngine(*tun, [gone] { gone->store(true); });
    if (!engine) {
      (*tun)->close();
      return errWrap(engine.error(), "启动内置 WireGuard 失败: ");
    }
    (*engine)->setStunHandler(stunHandler_);
    if (!relayChannels_.empty()) (void)(*engine)->setRelayChannels(relayChannels_);
    if (!relayHosts_.empty()) (void)(*engine)->setRelayHosts(relayHosts_);
    if (Status up = (*engine)->up(); !up) {
      (*engine)->close();
      (*tun)->close();
      return errWrap(up.error(), "启动内置 WireGuard 失败: ");
    }
    tun_ = std::move(*tun);
    engine_ = std::move(*engine);
    adapter_ = name;
    gone_ = std::move(gone);
    routes_.emplace();
    running_ = false;
  }

  auto wanted = engineSettings(cfg, resolve_);
  if (!wanted) return std::unexpected(wanted.error());
  // A running engine is given only what changed: replacing every peer would end every
  // session and counter in the mesh each time one device joins or leaves. Nor is a peer moved
  // off an endpoint its live session uses: the peer may have roamed there from behind a NAT,
  // where no registered endpoint reaches it. The engine is asked only when an endpoint changed.
  std::optional<std::map<std::string, LivePeer>> live;
  const Time now = wallNow();
  auto keep = [&](const PeerSetting& p) {
    if (!live) {
      auto held = engine_->get();
      live = held ? wg::livePeers(*held) : std::map<std::string, LivePeer>{};
    }
    auto it = live->find(p.publicKeyHex);
    return it != live->end() && keepsEndpoint(it->second, now);
  };
  DiffCounts counts;
  const bool whole = !applied_;
  if (whole) candidatesGiven_.clear();
  const std::string text = whole ? fullUAPI(*wanted) : diffUAPI(*applied_, *wanted, keep, &counts);
  // Forgotten while the set runs: after a refused set nobody knows what the engine holds,
  // and the next apply starts again from a whole text.
  applied_.reset();
  if (!text.empty()) {
    if (Status s = engine_->set(text); !s) return errWrap(s.error(), "配置隧道失败: ");
  }
  giveCandidatesLocked(*wanted);
  names_.clear();
  {
    std::set<std::string_view> inEngine;  // views into `wanted`, gone before it moves
    for (const auto& p : wanted->peers) inEngine.insert(p.publicKeyHex);
    for (const auto& p : cfg.Peers) {
      auto hex = keyToHex(p.PublicKey);
      if (hex && inEngine.contains(*hex)) names_.try_emplace(*hex, p.Name + " (" + p.ID + ")");
    }
  }
  std::string told = "tunnel " + name + ": " + peerCount(names_.size());
  if (whole) {
    told += ", all set afresh";
  } else {
    told += "; added " + std::to_string(counts.added) + ", removed " + std::to_string(counts.removed) +
            ", updated " + std::to_string(counts.updated);
    if (counts.endpointsKept > 0) {
      told += ", " + std::to_string(counts.endpointsKept) + " left at the endpoint their live session uses";
    }
  }
  logLine(told);
  applied_ = std::move(*wanted);

  NetworkSettings& os = *backend_.settings;
  if (!cfg.ExitPeer.empty()) {
    // Without the host routes the routes of step 9 would cut this computer off from the
    // control plane and from the exit node itself; they are not made.
    if (Status s = os.installBypass(cfg.Bypass); !s) {
      return errWrap(s.error(), "无法保留控制面的直连路由，已取消把流量送进隧道，避免断网: ");
    }
  }
  if (Status s = os.setInterfaceAddress(name, cfg.Address); !s) return s;
  if (Status s = syncRoutesLocked(name, cfg); !s) return s;
  os.allowFirewall(name, cfg.Address);
  if (Status s = os.syncNAT(cfg.ProvideNAT); !s) return s;
  running_ = true;
  return {};
}

Status userspace::syncRoutesLocked(const std::string& name, const InterfaceConfig& cfg) {
  std::set<std::string> wanted;
  auto want = [&](std::string_view text) {
    if (text.empty()) return;
    // The system refuses a prefix with host bits, or one it cannot read: such a route is left
    // out and said in the log, and the rest of the tunnel still comes up.
    auto c = parseCIDR(text);
    if (!c) {
      logLine("路由 “" + std::string(text) + "” 不是有效的网段，已跳过");
      return;
    }
    wanted.insert(c->network());
  };
  for (const auto& p : cfg.Peers) {
    std::string_view ip = trimSpace(p.VirtualIP);
    if (!ip.empty()) want(std::string(ip) + "/32");
  }
  for (const auto& r : cfg.ExtraRoutes) want(trimSpace(r));
  if (!routes_) routes_.emplace();
  NetworkSettings& os = *backend_.settings;
  for (auto it = routes_->begin(); it != routes_->end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    os.deleteRoute(name, *it);
    it = routes_->erase(it);
  }
  for (const auto& prefix : wanted) {
    if (routes_->contains(prefix)) continue;
    if (Status s = os.addRoute(name, prefix); !s) {
      // Not remembered, so the next apply tries it again.
      logLine("添加路由 " + prefix + " 失败，已跳过: " + s.error().message());
      continue;
    }
    routes_->insert(prefix);
  }
  return {};
}

void userspace::closeLocked() {
  running_ = false;
  if (engine_) {
    engine_->close();
    engine_.reset();
  }
  if (tun_) {
    tun_->close();  // the engine closed it already; a second close is harmless
    tun_.reset();
  }
  routes_.reset();
  applied_.reset();
  candidatesGiven_.clear();
  names_.clear();
  gone_.reset();
  if (!adapter_.empty()) backend_.settings->adapterClosed(adapter_);
  adapter_.clear();
}

void userspace::teardownUserspace(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!name.empty() && engine_ && !adapter_.empty() && name != adapter_) return;
  closeLocked();
}

bool userspace::userspaceRunning(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!running_ || !engine_) return false;
  if (gone_ && gone_->load()) return false;
  if (!name.empty() && !adapter_.empty() && name != adapter_) return false;
  return true;
}

Traffic userspace::counters() {
  std::lock_guard lock(mu_);
  if (!engine_) return {};
  auto text = engine_->get();
  if (!text) return {};
  return sumTraffic(*text);
}

Status userspace::sendRaw(std::string_view to, std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(mu_);
  if (!engine_) return err("the tunnel is not running");
  return engine_->sendRaw(to, datagram);
}

void userspace::setStunHandler(StunHandler handler) {
  std::lock_guard lock(mu_);
  stunHandler_ = std::move(handler);
  if (engine_) engine_->setStunHandler(stunHandler_);
}

Status userspace::setRelayChannels(std::vector<RelayChannel> channels) {
  std::lock_guard lock(mu_);
  if (engine_) {
    if (Status s = engine_->setRelayChannels(channels); !s) return s;
  }
  relayChannels_ = std::move(channels);
  return {};
}

Status userspace::setRelayHosts(std::vector<std::string> hosts) {
  std::lock_guard lock(mu_);
  if (engine_) {
    if (Status s = engine_->setRelayHosts(hosts); !s) return s;
  }
  relayHosts_ = std::move(hosts);
  return {};
}

void userspace::injectDatagram(std::span<const std::uint8_t> datagram, std::string_view from) {
  std::lock_guard lock(mu_);
  if (engine_) engine_->injectDatagram(datagram, from);
}

std::map<std::string, LivePeer> userspace::livePeers() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!engine_) return {};
    auto held = engine_->get();
    if (!held) return {};
    text = std::move(*held);
  }
  return wg::livePeers(text);
}

void userspace::watch() {
  std::map<std::string, LivePeer> live;
  std::map<std::string, std::string> names;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    if (!engine_) return;
    auto held = engine_->get();
    if (!held) return;
    live = wg::livePeers(*held);
    names = names_;
  }
  {
    std::lock_guard lock(watchMu_);
    auto told = watch_.observe(live, names, wallNow());
    lines.insert(lines.end(), told.begin(), told.end());
  }
  for (const auto& line : lines) logLine(line);
}

void userspace::giveCandidatesLocked(const EngineSettings& wanted) {
  // Only what changed: an apply that one device's joining brings costs what it changed.
  std::vector<EngineDevice::PeerCandidates> changed;
  std::set<std::string> present;
  for (auto& p : heldPeers(wanted)) {
    present.insert(p.publicKeyHex);
    auto& given = candidatesGiven_[p.publicKeyHex];
    if (given == p.candidates) continue;
    given = p.candidates;
    changed.push_back({std::move(p.publicKeyHex), std::move(p.candidates)});
  }
  std::erase_if(candidatesGiven_, [&](const auto& entry) { return !present.contains(entry.first); });
  if (changed.empty()) return;
  if (Status s = engine_->setCandidates(changed); !s) {
    // The tunnel still works on the endpoints; the next apply tries the lists again.
    candidatesGiven_.clear();
    logLine("tunnel " + adapter_ + ": the engine took no candidates: " + s.error().message());
  }
}

std::set<std::string> userspace::installedRoutes() {
  std::lock_guard lock(mu_);
  return routes_.value_or(std::set<std::string>{});
}

namespace {

// How often the log is told about the peers' handshakes: as often as the heartbeat registers.
constexpr std::chrono::seconds kWatchEvery{5};

userspace& processUserspace() {
  // Never destroyed: the tunnel lives as long as the process, and ends with it.
  static userspace* const u = [] {
    Backend b = systemBackend();
    b.watchEvery = kWatchEvery;
    return new userspace(std::move(b));
  }();
  return *u;
}

}  // namespace

Status Apply(const InterfaceConfig& cfg) { return processUserspace().Apply(cfg); }
Status applyUserspace(const InterfaceConfig& cfg) { return processUserspace().applyUserspace(cfg); }

Status Teardown(const std::string& name) {
  processUserspace().teardownUserspace(name);
  return {};
}

bool TunnelRunning(const std::string& name) { return processUserspace().userspaceRunning(name); }

Traffic TunnelCounters() { return processUserspace().counters(); }

Status TunnelSendRaw(std::string_view to, std::span<const std::uint8_t> datagram) {
  return processUserspace().sendRaw(to, datagram);
}

void SetTunnelStunHandler(StunHandler handler) { processUserspace().setStunHandler(std::move(handler)); }

Status EngineDevice::sendRaw(std::string_view, std::span<const std::uint8_t>) {
  return err("this engine has no socket of its own to share");
}

void EngineDevice::setStunHandler(StunHandler) {}

Status EngineDevice::setCandidates(const std::vector<PeerCandidates>&) { return {}; }

Status EngineDevice::setRelayChannels(const std::vector<RelayChannel>& channels) {
  if (channels.empty()) return {};
  return err("this engine cannot reach peers through a relay");
}

Status EngineDevice::setRelayHosts(const std::vector<std::string>&) { return {}; }

void EngineDevice::injectDatagram(std::span<const std::uint8_t>, std::string_view) {}

Status SetTunnelRelayChannels(std::vector<RelayChannel> channels) {
  return processUserspace().setRelayChannels(std::move(channels));
}

Status SetTunnelRelayHosts(std::vector<std::string> hosts) {
  return processUserspace().setRelayHosts(std::move(hosts));
}

void TunnelInjectDatagram(std::span<const std::uint8_t> datagram, std::string_view from) {
  processUserspace().injectDatagram(datagram, from);
}
std::map<std::string, LivePeer> TunnelPeers() { return processUserspace().livePeers(); }

}  // namespace korvane::wg
