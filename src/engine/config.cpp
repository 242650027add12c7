// The "set" and "get" texts of the configuration protocol applied to and read from the device.
#include "engine/device.h"

namespace korvane::engine {

// Caller holds configMu exclusively and must not hold the peer's own lock, which is taken here.
// That lock ends with the inner block, because erase may drop the last reference and destroy the
// mutex.
void Engine::Impl::removePeerLocked(std::map<Key, std::shared_ptr<Peer>>::iterator it) {
  Peer& p = *it->second;
  {
    std::lock_guard pl(p.mu);
    resetPeerLocked(p);
  }
  // The allowed-IP table keeps raw Peer pointers, so its entries go before the peer can be freed.
  allowed.removeValue(&p);
  peers.erase(it);
}

void Engine::Impl::applyLocked(const ConfigChange& c, Outbox& out) {
  Time t = now();
  if (c.privateKey) {
    StaticIdentity id;
    // An all-zero key leaves id at its defaults with present false, which is how a "set" clears
    // the identity.
    if (!allZero(*c.privateKey)) {
      id.privateKey = *c.privateKey;
      // Kept (and shown by "get") in the form X25519 uses it, as other implementations do.
      clampPrivateKey(id.privateKey);
      id.publicKey = derivePublicKey(id.privateKey);
      id.present = true;
    }
    // Compared after clamping, so setting the same key again, clamped or not, leaves the peers'
    // keys alone.
    if (!equalConst(id.privateKey, identity.privateKey) || id.present != identity.present) {
      identity = id;
      {
        std::lock_guard l(cookieMu);
        checker.init(identity.publicKey);
      }
      for (auto& [k, p] : peers) {
        std::lock_guard pl(p->mu);
        zeroKeysLocked(*p);
      }
      if (identity.present) {
        // A peer carrying our own public key is dropped here; the loop below likewise refuses to
        // add one.
        auto self = peers.find(identity.publicKey);
        if (self != peers.end()) removePeerLocked(self);
      }
    }
    secureZero(id.privateKey.data(), id.privateKey.size());
  }
  if (c.fwmark) fwmark = *c.fwmark;
  // Runs before the peer list is applied, so the listed peers fill an empty table.
  if (c.replacePeers) {
    while (!peers.empty()) removePeerLocked(peers.begin());
  }
  for (const auto& pc : c.peers) {
    // A key listed twice finds the entry made the first time, and its later values are applied on
    // top.
    auto it = peers.find(pc.publicKey);
    if (pc.remove) {
      if (it != peers.end()) removePeerLocked(it);
      continue;
    }
    if (it == peers.end()) {
      if (pc.updateOnly) continue;
      if (identity.present && pc.publicKey == identity.publicKey) continue;
      auto np = std::make_shared<Peer>();
      np->publicKey = pc.publicKey;
      np->cookies.init(pc.publicKey);
      it = peers.emplace(pc.publicKey, np).first;
    }
    Peer& p = *it->second;
    // Taken only after the removal branch, since removePeerLocked locks the same mutex.
    std::lock_guard pl(p.mu);
    if (pc.presharedKey) p.presharedKey = *pc.presharedKey;
    if (pc.endpoint) p.endpoint = *pc.endpoint;
    if (pc.persistentKeepalive) {
      // Only a change from off to on sends a keepalive at once: 0 to 25 does, 25 to 10 does not.
      bool wasOff = p.keepaliveInterval == 0;
      p.keepaliveInterval = *pc.persistentKeepalive;
      if (p.keepaliveInterval == 0) p.persistentKeepaliveAt = kZeroTime;
      if (wasOff && p.keepaliveInterval && isUp.load()) sendKeepaliveLocked(p, t, out);
    }
    // Clearing before the inserts makes the listed prefixes the peer's whole set; without the flag
    // they are added to it.
    if (pc.replaceAllowedIps) allowed.removeValue(&p);
    for (const auto& prefix : pc.allowedIps) allowed.insert(prefix, &p);
  }
}

Status Engine::Impl::setLocked(const ConfigChange& change) {
  if (closed) return err("engine closed", EIO);
  // A new port is bound before anything changes, so a busy port fails the whole text.
  std::shared_ptr<Bind> fresh;
  if (change.listenPort && isUp.load() && *change.listenPort != listenPort) {
    auto b = options.bind(*change.listenPort);
    // An error without a code is reported as EADDRINUSE, so the caller still gets a nonzero errno.
    if (!b) return err(b.error().message(), b.error().code() ? b.error().code() : EADDRINUSE);
    fresh = std::move(*b);
    stopReceiversLocked();
  }
  // Filled while configMu is held and flushed at the end, after the lock is released and a new
  // bind has been started.
  Outbox out;
  std::uint32_t oldMark;
  {
    std::unique_lock cfg(configMu);
    oldMark = fwmark;
    applyLocked(change, out);
    // Stores the port the bind reports, which differs from the requested one when that was 0.
    // While the engine is down the number is only remembered.
    if (fresh)
      listenPort = fresh->port();
    else if (change.listenPort && !isUp.load())
      listenPort = *change.listenPort;
  }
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

std::string Engine::Impl::getText() {
  std::string s;
  auto line = [&](std::string_view k, const std::string& v) {
    s.append(k).append("=").append(v).append("\n");
  };
  std::shared_lock cfg(configMu);
  if (identity.present) line("private_key", keyHex(identity.privateKey));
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
    // A peer without a handshake reports 0 and 0. Otherwise the nanosecond count is split:
    // 1700000000250000000 gives 1700000000 and 250000000.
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
    for (const auto& prefix : allowed.prefixesOf(&p)) line("allowed_ip", formatPrefix(prefix));
  }
  s += "errno=0\n";
  return s;
}

}  // namespace korvane::engine
