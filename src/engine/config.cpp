// The "set" and "get" texts of the configuration protocol applied to and read from the device.
#include "engine/device.h"

#include <utility>

namespace korvane::engine {

std::shared_ptr<const DataView> Engine::Impl::currentView() {
  std::lock_guard l(viewMu);
  return view;
}

void Engine::Impl::publishViewLocked() {
  auto fresh = std::make_shared<DataView>();
  fresh->allowed = allowed.snapshot();
  fresh->identity = identity;
  std::shared_ptr<const DataView> old;
  {
    std::lock_guard l(viewMu);
    old = std::exchange(view, std::move(fresh));
  }
  // A packet path may still read an old view; whichever lets go last would free what only
  // it held (a whole replaced table), so the last reference stays here and old views are
  // freed on a later change, once nobody else holds them.
  std::erase_if(retiredViews, [](const auto& v) { return v.use_count() == 1; });
  retiredViews.push_back(std::move(old));
}

void Engine::Impl::retirePeerLocked(Peer& p) {
  {
    std::lock_guard pl(p.mu);
    resetPeerLocked(p);
    p.removed = true;
  }
  clearAllowedLocked(p);
}

void Engine::Impl::insertAllowedLocked(const Prefix& prefix, const std::shared_ptr<Peer>& p) {
  auto old = allowed.insert(prefix, p);
  if (old && *old == p) return;  // its own already: it keeps its place in the list
  if (old && *old) std::erase((*old)->allowedIps, prefix);
  p->allowedIps.push_back(prefix);
}

void Engine::Impl::clearAllowedLocked(Peer& p) {
  for (const auto& prefix : p.allowedIps) allowed.remove(prefix);
  p.allowedIps.clear();
}

// The peers of a set are found, made and removed here first and reach the peer map in one
// step at the end, so handshakes and timers wait once, for what changed only.
namespace {

struct StagedPeers {
  const std::map<Key, std::shared_ptr<Peer>>& peers;
  bool cleared = false;                          // replace_peers: the map starts empty
  std::map<Key, std::shared_ptr<Peer>> changes;  // null: removed

  std::shared_ptr<Peer> find(const Key& k) const {
    if (auto it = changes.find(k); it != changes.end()) return it->second;
    if (cleared) return nullptr;
    auto it = peers.find(k);
    return it == peers.end() ? nullptr : it->second;
  }
};

}  // namespace

void Engine::Impl::applyLocked(const ConfigChange& c, Outbox& out) {
  Time t = now();
  StagedPeers staged{peers, false, {}};
  auto removePeer = [&](const std::shared_ptr<Peer>& p) {
    retirePeerLocked(*p);
    staged.changes[p->publicKey] = nullptr;
  };
  if (c.privateKey) {
    StaticIdentity id;
    if (!allZero(*c.privateKey)) {
      id.privateKey = *c.privateKey;
      // Kept (and shown by "get") in the form X25519 uses it, as other implementations do.
      clampPrivateKey(id.privateKey);
      id.publicKey = derivePublicKey(id.privateKey);
      id.present = true;
    }
    if (!equalConst(id.privateKey, identity->privateKey) || id.present != identity->present) {
      identity = std::make_shared<const Identity>(id);
      {
        // Handshakes hold configMu while they use the identity, so none that read the old
        // one installs keys after the reset below.
        std::unique_lock cfg(configMu);
        publishViewLocked();
      }
      {
        std::lock_guard l(cookieMu);
        checker.init(identity->publicKey);
      }
      for (auto& [k, p] : peers) {
        std::lock_guard pl(p->mu);
        zeroKeysLocked(*p);
      }
      if (identity->present) {
        if (auto self = staged.find(identity->publicKey)) removePeer(self);
      }
    }
    secureZero(id.privateKey.data(), id.privateKey.size());
  }
  if (c.fwmark) fwmark = *c.fwmark;
  if (c.replacePeers) {
    for (auto& [k, p] : peers)
      if (auto still = staged.find(k)) retirePeerLocked(*still);
    staged.cleared = true;
    staged.changes.clear();
  }
  for (const auto& pc : c.peers) {
    auto sp = staged.find(pc.publicKey);
    if (pc.remove) {
      if (sp) removePeer(sp);
      continue;
    }
    if (!sp) {
      if (pc.updateOnly) continue;
      if (identity->present && pc.publicKey == identity->publicKey) continue;
      sp = std::make_shared<Peer>();
      sp->publicKey = pc.publicKey;
      sp->cookies.init(pc.publicKey);
      staged.changes[pc.publicKey] = sp;
    }
    Peer& p = *sp;
    {
      std::lock_guard pl(p.mu);
      if (pc.presharedKey) p.presharedKey = *pc.presharedKey;
      if (pc.endpoint) p.endpoint = *pc.endpoint;
      if (pc.persistentKeepalive) {
        bool wasOff = p.keepaliveInterval == 0;
        p.keepaliveInterval = *pc.persistentKeepalive;
        if (p.keepaliveInterval == 0) p.persistentKeepaliveAt = kZeroTime;
        if (wasOff && p.keepaliveInterval && isUp.load()) sendKeepaliveLocked(p, t, out);
      }
    }
    if (pc.replaceAllowedIps) clearAllowedLocked(p);
    for (const auto& prefix : pc.allowedIps) insertAllowedLocked(prefix, sp);
  }
  // Peers leaving the map are freed after the lock is let go.
  std::map<Key, std::shared_ptr<Peer>> gone;
  if (staged.cleared || !staged.changes.empty()) {
    std::unique_lock cfg(configMu);
    if (staged.cleared) gone.swap(peers);
    for (auto& [k, p] : staged.changes) {
      if (p) {
        peers.insert_or_assign(k, std::move(p));
      } else if (auto it = peers.find(k); it != peers.end()) {
        gone.insert(peers.extract(it));
      }
    }
  }
  publishViewLocked();
}

Status Engine::Impl::setLocked(const ConfigChange& change) {
  if (closed) return err("engine closed", EIO);
  // A new port is bound before anything changes, so a busy port fails the whole text.
  std::shared_ptr<Bind> fresh;
  if (change.listenPort && isUp.load() && *change.listenPort != listenPort) {
    auto b = options.bind(*change.listenPort);
    if (!b) return err(b.error().message(), b.error().code() ? b.error().code() : EADDRINUSE);
    fresh = std::move(*b);
    stopReceiversLocked();
  }
  Outbox out;
  std::uint32_t oldMark;
  oldMark = fwmark;
  applyLocked(change, out);
  if (fresh)
    listenPort = fresh->port();
  else if (change.listenPort && !isUp.load())
    listenPort = *change.listenPort;
  if (fresh) {
    if (fwmark) fresh->setMark(fwmark);
    startReceiversLocked(fresh);
  } else if (fwmark != oldMark) {
    if (auto b = currentBind()) {
      if (auto s = b->setMark(fwmark); !s) options.log(s.error().message());
    }
  }
  flush(out);
  return {};
}

std::string Engine::Impl::getTextLocked() {
  std::string s;
  auto line = [&](std::string_view k, const std::string& v) {
    s.append(k).append("=").append(v).append("\n");
  };
  if (identity->present) line("private_key", keyHex(identity->privateKey));
  if (listenPort) line("listen_port", std::to_string(listenPort));
  if (fwmark) line("fwmark", std::to_string(fwmark));
  for (auto& [k, sp] : peers) {
    Peer& p = *sp;
    std::lock_guard pl(p.mu);
    line("public_key", keyHex(p.publicKey));
    line("preshared_key", keyHex(p.presharedKey));
    line("protocol_version", "1");
    if (p.endpoint.valid()) line("endpoint", formatEndpoint(p.endpoint));
    std::int64_t sec = 0, nsec = 0;
    if (!isZero(p.lastHandshake)) {
      auto ns = p.lastHandshake.time_since_epoch().count();
      sec = ns / 1000000000;
      nsec = ns % 1000000000;
    }
    line("last_handshake_time_sec", std::to_string(sec));
    line("last_handshake_time_nsec", std::to_string(nsec));
    line("tx_bytes", std::to_string(p.txBytes.load()));
    line("rx_bytes", std::to_string(p.rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(p.keepaliveInterval));
    for (const auto& prefix : p.allowedIps) line("allowed_ip", formatPrefix(prefix));
  }
  s += "errno=0\n";
  return s;
}

}  // namespace korvane::engine
