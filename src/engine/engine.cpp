#include "engine/engine.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "engine/allowed_ips.h"
#include "engine/cookie.h"
#include "engine/messages.h"
#include "engine/noise.h"
#include "engine/rate_limiter.h"
#include "engine/replay.h"
#include "engine/uapi.h"

namespace korvane::engine {
namespace {

constexpr std::size_t kTunBatch = 128;
constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kTailRoom = 32;  // padding and the tag
// More handshake messages than this in one second counts as being under load.
constexpr int kUnderLoadHandshakesPerSecond = 1024;

Duration jitter() {
  thread_local std::minstd_rand rng([] {
    std::uint32_t seed;
    randomBytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return seed;
  }());
  return std::chrono::milliseconds(rng() % 334);
}

std::size_t paddedSize(std::size_t size, std::size_t mtu) {
  std::size_t last = size;
  if (mtu && last > mtu) last %= mtu;
  std::size_t padded = (last + 15) & ~std::size_t(15);
  if (mtu && padded > mtu) padded = mtu;
  return size + (padded - last);
}

// The inner source address of a decrypted packet and its real length, or nothing when it
// is not a well-formed IP packet.
bool innerPacket(const std::uint8_t* p, std::size_t size, IpAddress& src, std::size_t& length) {
  if (size < 1) return false;
  int version = p[0] >> 4;
  if (version == 4 && size >= 20) {
    length = std::size_t(p[2]) << 8 | p[3];
    if (length < 20 || length > size) return false;
    src.family = 4;
    std::memcpy(src.bytes.data(), p + 12, 4);
    return true;
  }
  if (version == 6 && size >= 40) {
    length = 40 + (std::size_t(p[4]) << 8 | p[5]);
    if (length > size) return false;
    src.family = 6;
    std::memcpy(src.bytes.data(), p + 8, 16);
    return true;
  }
  return false;
}

bool destinationOf(const std::uint8_t* p, std::size_t size, IpAddress& dst) {
  if (size < 1) return false;
  int version = p[0] >> 4;
  if (version == 4 && size >= 20) {
    dst.family = 4;
    std::memcpy(dst.bytes.data(), p + 16, 4);
    return true;
  }
  if (version == 6 && size >= 40) {
    dst.family = 6;
    std::memcpy(dst.bytes.data(), p + 24, 16);
    return true;
  }
  return false;
}

struct Keypair {
  SessionKeys keys;
  std::atomic<std::uint64_t> sendCounter{0};
  Time created;
  bool initiator = false;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  // Guarded by replayMu.
  std::mutex replayMu;
  ReplayWindow replay;
  ~Keypair() { keys.clear(); }
};

struct Peer : std::enable_shared_from_this<Peer> {
  Key publicKey{};
  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> txBytes{0};

  // Guarded by mu.
  std::mutex mu;
  Key presharedKey{};
  Endpoint endpoint;
  std::uint16_t keepaliveInterval = 0;
  Handshake handshake;
  CookieGenerator cookies;
  Timestamp lastTimestamp{};
  Time lastInitiationConsumed = kZeroTime;
  Time lastSentHandshake = kZeroTime;
  Time lastHandshake = kZeroTime;
  std::shared_ptr<Keypair> previous, current, next;
  std::deque<std::vector<std::uint8_t>> staged;
  Time retransmitAt = kZeroTime;
  Time sendKeepaliveAt = kZeroTime;
  Time newHandshakeAt = kZeroTime;
  Time zeroKeysAt = kZeroTime;
  Time persistentKeepaliveAt = kZeroTime;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
};

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null while it names a handshake
};

// Datagrams to send once the locks are released, with the byte counts they add to peers.
struct Outbox {
  std::vector<OutgoingDatagram> datagrams;
  std::deque<std::vector<std::uint8_t>> owned;
  std::vector<std::pair<std::shared_ptr<Peer>, std::size_t>> counts;

  void add(std::span<const std::uint8_t> data, const Endpoint& to, Peer* peer) {
    datagrams.push_back({data, to});
    counts.emplace_back(peer ? peer->shared_from_this() : nullptr, data.size());
  }
  void addOwned(std::vector<std::uint8_t> data, const Endpoint& to, Peer* peer) {
    owned.push_back(std::move(data));
    add(owned.back(), to, peer);
  }
  bool empty() const { return datagrams.empty(); }
  void clear() {
    datagrams.clear();
    owned.clear();
    counts.clear();
  }
};

// Left uninitialised so the pages of an idle engine stay unmapped.
struct PacketBuffers {
  std::unique_ptr<std::uint8_t[]> storage{new std::uint8_t[kTunBatch * kBufferSize]};
  std::uint8_t* at(std::size_t i) { return storage.get() + i * kBufferSize; }
};

}  // namespace

struct Engine::Impl {
  Impl(std::shared_ptr<TunDevice> t, EngineOptions o) : tun(std::move(t)), options(std::move(o)) {
    if (!options.bind) options.bind = openUdpBind;
    if (!options.log) options.log = errorLogger("t-saly ");
    if (!options.clock) options.clock = systemNow;
    mtu = std::size_t(tun->mtu());
  }

  std::shared_ptr<TunDevice> tun;
  EngineOptions options;
  std::size_t mtu;

  // Serialises up, down, set and close; taken before configMu.
  std::mutex lifecycleMu;
  bool closed = false;

  // Lock order: configMu, then a Peer's mu, then indexMu; cookieMu and loadMu are leaves.
  std::shared_mutex configMu;
  // Guarded by configMu.
  StaticIdentity identity;
  std::uint16_t listenPort = 0;
  std::uint32_t fwmark = 0;
  std::map<Key, std::shared_ptr<Peer>> peers;
  AllowedIps<Peer*> allowed;
  std::atomic<bool> isUp{false};

  std::mutex cookieMu;
  // Guarded by cookieMu.
  CookieChecker checker;
  RateLimiter limiter;

  std::mutex indexMu;
  std::unordered_map<std::uint32_t, IndexEntry> indices;  // guarded by indexMu

  std::mutex bindMu;
  std::shared_ptr<Bind> bind;  // guarded by bindMu
  std::vector<std::jthread> receivers;  // owned by the lifecycle

  std::mutex loadMu;
  Time loadWindow = kZeroTime;  // guarded by loadMu
  int loadCount = 0;            // guarded by loadMu
  Time underLoadUntil = kZeroTime;
  std::atomic<bool> forcedLoad{false};

  std::mutex timerMu;
  std::condition_variable_any timerCv;
  std::uint64_t timerGeneration = 0;  // guarded by timerMu
  std::atomic<std::int64_t> nextWake{INT64_MAX};

  std::jthread tunThread;
  std::jthread timerThread;

  Time now() const { return options.clock(); }

  std::shared_ptr<Bind> currentBind() {
    std::lock_guard l(bindMu);
    return bind;
  }

  void flush(Outbox& out) {
    if (out.empty()) return;
    auto b = currentBind();
    if (b && b->send(out.datagrams)) {
      for (std::size_t i = 0; i < out.counts.size(); ++i) {
        auto& [peer, n] = out.counts[i];
        if (peer && out.datagrams[i].sent) peer->txBytes.fetch_add(n, std::memory_order_relaxed);
      }
    }
    out.clear();
  }

  // ---- timers (a Peer's mu held) ----

  void arm(Time& field, Time when) {
    field = when;
    auto ns = when.time_since_epoch().count();
    if (ns < nextWake.load()) {
      nextWake.store(ns);
      std::lock_guard l(timerMu);
      ++timerGeneration;
      timerCv.notify_all();
    }
  }
  void timersDataSent(Peer& p, Time t) {
    if (isZero(p.newHandshakeAt)) arm(p.newHandshakeAt, t + kKeepaliveTimeout + kRekeyTimeout + jitter());
  }
  void timersDataReceived(Peer& p, Time t) {
    if (isZero(p.sendKeepaliveAt))
      arm(p.sendKeepaliveAt, t + kKeepaliveTimeout);
    else
      p.needAnotherKeepalive = true;
  }
  void timersAnySent(Peer& p) { p.sendKeepaliveAt = kZeroTime; }
  void timersAnyReceived(Peer& p) { p.newHandshakeAt = kZeroTime; }
  void timersTraversal(Peer& p, Time t) {
    if (p.keepaliveInterval) arm(p.persistentKeepaliveAt, t + std::chrono::seconds(p.keepaliveInterval));
  }
  void timersHandshakeComplete(Peer& p, Time t) {
    p.retransmitAt = kZeroTime;
    p.handshakeAttempts = 0;
    p.sentLastMinuteHandshake = false;
    p.lastHandshake = t;
  }
  void timersSessionDerived(Peer& p, Time t) { arm(p.zeroKeysAt, t + 3 * kRejectAfterTime); }

  // ---- indices ----

  std::uint32_t registerIndex(const std::shared_ptr<Peer>& peer) {
    std::lock_guard l(indexMu);
    for (;;) {
      std::uint32_t idx;
      randomBytes({reinterpret_cast<std::uint8_t*>(&idx), sizeof idx});
      if (indices.try_emplace(idx, IndexEntry{peer, nullptr}).second) return idx;
    }
  }
  void setIndexKeypair(std::uint32_t idx, std::shared_ptr<Keypair> kp) {
    std::lock_guard l(indexMu);
    auto it = indices.find(idx);
    if (it != indices.end()) it->second.keypair = std::move(kp);
  }
  void unregisterIndex(std::uint32_t idx) {
    std::lock_guard l(indexMu);
    indices.erase(idx);
  }
  std::optional<IndexEntry> lookupIndex(std::uint32_t idx) {
    std::lock_guard l(indexMu);
    auto it = indices.find(idx);
    if (it == indices.end()) return std::nullopt;
    return it->second;
  }
  void dropKeypair(std::shared_ptr<Keypair>& kp) {
    if (kp) unregisterIndex(kp->localIndex);
    kp.reset();
  }
  void clearHandshakeLocked(Peer& p) {
    if (p.handshake.state == Handshake::State::kInitiationCreated) unregisterIndex(p.handshake.localIndex);
    p.handshake.clear();
  }
  // Forgets every session key of the peer; the keys are wiped as the keypairs die.
  void zeroKeysLocked(Peer& p) {
    dropKeypair(p.previous);
    dropKeypair(p.current);
    dropKeypair(p.next);
    clearHandshakeLocked(p);
  }
  void resetPeerLocked(Peer& p) {
    zeroKeysLocked(p);
    p.staged.clear();
    p.retransmitAt = p.sendKeepaliveAt = p.newHandshakeAt = p.zeroKeysAt = p.persistentKeepaliveAt = kZeroTime;
    p.handshakeAttempts = 0;
    p.lastSentHandshake = kZeroTime;
    p.needAnotherKeepalive = false;
    p.sentLastMinuteHandshake = false;
  }

  // ---- sending (configMu shared and the Peer's mu held) ----

  void sendInitiationLocked(Peer& p, bool retry, Time t, Outbox& out) {
    if (!retry) p.handshakeAttempts = 0;
    if (!isZero(p.lastSentHandshake) && t - p.lastSentHandshake < kRekeyTimeout && t >= p.lastSentHandshake)
      return;
    if (!p.endpoint.valid() || !identity.present || !isUp.load()) return;
    p.lastSentHandshake = t;
    clearHandshakeLocked(p);
    auto idx = registerIndex(p.shared_from_this());
    std::vector<std::uint8_t> msg(kInitiationSize);
    if (!createInitiation(msg.data(), p.handshake, identity, p.publicKey, idx, t)) {
      unregisterIndex(idx);
      p.handshake.clear();
      return;
    }
    p.cookies.addMacs(msg.data(), kInitiationMac1, t);
    out.addOwned(std::move(msg), p.endpoint, &p);
    timersTraversal(p, t);
    timersAnySent(p);
    arm(p.retransmitAt, t + kRekeyTimeout + jitter());
  }

  std::shared_ptr<Keypair> sendingKeypairLocked(Peer& p, Time t) {
    auto& kp = p.current;
    if (!kp || t - kp->created >= kRejectAfterTime) return nullptr;
    if (kp->sendCounter.load(std::memory_order_relaxed) >= kRejectAfterMessages) return nullptr;
    return kp;
  }

  void keepKeyFreshSendingLocked(Peer& p, const Keypair& kp, Time t, Outbox& out) {
    if (kp.sendCounter.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
        (kp.initiator && t - kp.created >= kRekeyAfterTime))
      sendInitiationLocked(p, false, t, out);
  }

  // Encrypts the plaintext at buf + 16 (with tail room) in place; returns the message size.
  std::size_t seal(Keypair& kp, std::uint64_t counter, std::uint8_t* buf, std::size_t len) {
    std::size_t padded = paddedSize(len, mtu);
    std::memset(buf + kTransportHeaderSize + len, 0, padded - len);
    aeadSeal(buf + kTransportHeaderSize, kp.keys.send, counter,
             Bytes(buf + kTransportHeaderSize, padded), {});
    buf[0] = kTransport;
    buf[1] = buf[2] = buf[3] = 0;
    putLe32(buf + 4, kp.remoteIndex);
    putLe64(buf + 8, counter);
    return kTransportHeaderSize + padded + kTagSize;
  }

  void sendStagedLocked(Peer& p, Time t, Outbox& out) {
    if (p.staged.empty()) return;
    auto kp = sendingKeypairLocked(p, t);
    if (!kp || !p.endpoint.valid()) {
      sendInitiationLocked(p, false, t, out);
      return;
    }
    bool data = false;
    while (!p.staged.empty()) {
      auto& pkt = p.staged.front();
      std::uint64_t counter = kp->sendCounter.fetch_add(1);
      if (counter >= kRejectAfterMessages) break;
      std::vector<std::uint8_t> buf(kTransportHeaderSize + pkt.size() + kTailRoom + 16);
      if (!pkt.empty()) std::memcpy(buf.data() + kTransportHeaderSize, pkt.data(), pkt.size());
      buf.resize(seal(*kp, counter, buf.data(), pkt.size()));
      data = data || !pkt.empty();
      out.addOwned(std::move(buf), p.endpoint, &p);
      p.staged.pop_front();
    }
    if (data) timersDataSent(p, t);
    timersAnySent(p);
    timersTraversal(p, t);
    keepKeyFreshSendingLocked(p, *kp, t, out);
  }

  void sendKeepaliveLocked(Peer& p, Time t, Outbox& out) {
    if (p.staged.empty()) p.staged.emplace_back();
    sendStagedLocked(p, t, out);
  }

  void stageLocked(Peer& p, const std::uint8_t* data, std::size_t len) {
    if (p.staged.size() >= kMaxStagedPackets) p.staged.pop_front();
    p.staged.emplace_back(data, data + len);
  }

  // ---- the TUN side ----

  void tunLoop() {
    PacketBuffers bufs;
    std::vector<std::span<std::uint8_t>> spans(kTunBatch);
    std::vector<std::size_t> sizes(kTunBatch);
    for (std::size_t i = 0; i < kTunBatch; ++i) spans[i] = {bufs.at(i), kBufferSize - kTailRoom};
    Outbox out;
    for (;;) {
      auto n = tun->read(spans, sizes, kTransportHeaderSize);
      if (!n) {
        if (!tunClosing.load()) {
          options.log("tun read failed: " + n.error().message());
          if (options.onDeviceGone) options.onDeviceGone();
        }
        return;
      }
      if (!isUp.load()) continue;
      Time t = now();
      {
        std::shared_lock cfg(configMu);
        for (std::size_t i = 0; i < *n; ++i) {
          std::uint8_t* buf = bufs.at(i);
          std::size_t len = sizes[i];
          IpAddress dst;
          if (!destinationOf(buf + kTransportHeaderSize, len, dst)) continue;
          Peer* p = allowed.lookup(dst);
          if (!p) continue;
          std::shared_ptr<Keypair> kp;
          std::uint64_t counter = 0;
          Endpoint ep;
          {
            std::lock_guard pl(p->mu);
            if (!p->endpoint.valid()) continue;
            kp = sendingKeypairLocked(*p, t);
            if (kp) counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
            if (!kp || counter >= kRejectAfterMessages || !p->staged.empty()) {
              stageLocked(*p, buf + kTransportHeaderSize, len);
              sendStagedLocked(*p, t, out);
              continue;
            }
            ep = p->endpoint;
            timersDataSent(*p, t);
            timersAnySent(*p);
            timersTraversal(*p, t);
            keepKeyFreshSendingLocked(*p, *kp, t, out);
          }
          std::size_t size = seal(*kp, counter, buf, len);
          out.add({buf, size}, ep, p);
        }
      }
      flush(out);
    }
  }

  // ---- the UDP side ----

  bool underLoad(Time t) {
    if (forcedLoad.load()) return true;
    std::lock_guard l(loadMu);
    if (isZero(loadWindow) || t - loadWindow >= std::chrono::seconds(1) || t < loadWindow) {
      loadWindow = t;
      loadCount = 0;
    }
    if (++loadCount > kUnderLoadHandshakesPerSecond) underLoadUntil = t + std::chrono::seconds(1);
    return !isZero(underLoadUntil) && t < underLoadUntil;
  }

  // mac1 first (cheap, keyed to us), then under load a valid mac2 or a cookie reply.
  bool admitHandshake(const std::uint8_t* msg, std::size_t mac1Offset, std::uint32_t senderIndex,
                      const Endpoint& src, Time t, Outbox& out) {
    std::lock_guard l(cookieMu);
    if (!checker.checkMac1(msg, mac1Offset)) return false;
    if (!underLoad(t)) return true;
    // Under load a valid cookie proves the source address; each address then gets a fair share.
    if (checker.checkMac2(msg, mac1Offset, src, t)) return limiter.allow(src.address, t);
    std::vector<std::uint8_t> reply(kCookieReplySize);
    checker.createReply(reply.data(), senderIndex, msg + mac1Offset, src, t);
    out.addOwned(std::move(reply), src, nullptr);
    return false;
  }

  void handleInitiation(const std::uint8_t* msg, const Endpoint& src, Time t, Outbox& out) {
    if (!admitHandshake(msg, kInitiationMac1, getLe32(msg + 4), src, t, out)) return;
    Handshake hs;
    auto consumed = consumeInitiation(msg, hs, identity);
    if (!consumed) return;
    auto it = peers.find(consumed->peerPublic);
    if (it == peers.end()) {
      hs.clear();
      return;
    }
    Peer& p = *it->second;
    std::lock_guard pl(p.mu);
    // A replayed initiation carries an old timestamp; a flood comes faster than any peer sends.
    if (std::memcmp(consumed->timestamp.data(), p.lastTimestamp.data(), 12) <= 0 ||
        (!isZero(p.lastInitiationConsumed) && t >= p.lastInitiationConsumed &&
         t - p.lastInitiationConsumed < kHandshakeInitiationRate)) {
      hs.clear();
      return;
    }
    p.lastTimestamp = consumed->timestamp;
    p.lastInitiationConsumed = t;
    clearHandshakeLocked(p);
    p.handshake = hs;
    hs.clear();
    auto idx = registerIndex(p.shared_from_this());
    std::vector<std::uint8_t> resp(kResponseSize);
    SessionKeys keys;
    if (!createResponse(resp.data(), p.handshake, p.presharedKey, idx, keys)) {
      unregisterIndex(idx);
      p.handshake.clear();
      return;
    }
    p.cookies.addMacs(resp.data(), kResponseMac1, t);
    auto kp = std::make_shared<Keypair>();
    kp->keys = keys;
    keys.clear();
    kp->created = t;
    kp->initiator = false;
    kp->localIndex = idx;
    kp->remoteIndex = p.handshake.remoteIndex;
    p.handshake.clear();
    setIndexKeypair(idx, kp);
    dropKeypair(p.next);
    dropKeypair(p.previous);
    p.next = kp;
    p.endpoint = src;
    p.rxBytes.fetch_add(kInitiationSize, std::memory_order_relaxed);
    timersAnyReceived(p);
    timersTraversal(p, t);
    timersSessionDerived(p, t);
    out.addOwned(std::move(resp), src, &p);
    timersAnySent(p);
  }

  void handleResponse(const std::uint8_t* msg, const Endpoint& src, Time t, Outbox& out) {
    if (!admitHandshake(msg, kResponseMac1, getLe32(msg + 4), src, t, out)) return;
    auto entry = lookupIndex(getLe32(msg + 8));
    if (!entry || entry->keypair) return;
    Peer& p = *entry->peer;
    std::lock_guard pl(p.mu);
    if (p.handshake.state != Handshake::State::kInitiationCreated ||
        p.handshake.localIndex != getLe32(msg + 8))
      return;
    SessionKeys keys;
    if (!consumeResponse(msg, p.handshake, identity, p.publicKey, p.presharedKey, keys)) return;
    auto kp = std::make_shared<Keypair>();
    kp->keys = keys;
    keys.clear();
    kp->created = t;
    kp->initiator = true;
    kp->localIndex = p.handshake.localIndex;
    kp->remoteIndex = p.handshake.remoteIndex;
    p.handshake.clear();
    setIndexKeypair(kp->localIndex, kp);
    if (p.next) {
      dropKeypair(p.previous);
      p.previous = std::move(p.next);
      p.next.reset();
    } else {
      dropKeypair(p.previous);
      p.previous = std::move(p.current);
    }
    p.current = kp;
    p.endpoint = src;
    p.rxBytes.fetch_add(kResponseSize, std::memory_order_relaxed);
    timersAnyReceived(p);
    timersTraversal(p, t);
    timersSessionDerived(p, t);
    timersHandshakeComplete(p, t);
    sendKeepaliveLocked(p, t, out);
  }

  void handleCookieReply(const std::uint8_t* msg, Time t) {
    auto entry = lookupIndex(getLe32(msg + 4));
    if (!entry) return;
    std::lock_guard pl(entry->peer->mu);
    entry->peer->cookies.consumeReply(msg, t);
  }

  // Decrypts in place; returns the inner packet to write to the TUN device, if any.
  std::span<const std::uint8_t> handleTransport(std::uint8_t* msg, std::size_t size,
                                                const Endpoint& src, Time t, Outbox& out) {
    auto entry = lookupIndex(getLe32(msg + 4));
    if (!entry || !entry->keypair) return {};
    Keypair& kp = *entry->keypair;
    if (t - kp.created >= kRejectAfterTime) return {};
    std::uint64_t counter = getLe64(msg + 8);
    std::uint8_t* plain = msg + kTransportHeaderSize;
    if (!aeadOpen(plain, kp.keys.receive, counter, Bytes(plain, size - kTransportHeaderSize), {}))
      return {};
    {
      std::lock_guard rl(kp.replayMu);
      if (!kp.replay.check(counter)) return {};
    }
    std::size_t len = size - kTransportHeaderSize - kTagSize;
    Peer& p = *entry->peer;
    {
      std::lock_guard pl(p.mu);
      if (p.next == entry->keypair) {
        dropKeypair(p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        p.next.reset();
        timersHandshakeComplete(p, t);
        sendStagedLocked(p, t, out);
      }
      p.endpoint = src;
      if (p.current == entry->keypair && kp.initiator && !p.sentLastMinuteHandshake &&
          t - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        p.sentLastMinuteHandshake = true;
        sendInitiationLocked(p, false, t, out);
      }
      timersTraversal(p, t);
      timersAnyReceived(p);
      p.rxBytes.fetch_add(size, std::memory_order_relaxed);
      if (len == 0) return {};
      timersDataReceived(p, t);
    }
    IpAddress inner;
    std::size_t innerLen = 0;
    if (!innerPacket(plain, len, inner, innerLen)) return {};
    // A peer may only speak for the addresses it is allowed; anything else is spoofed.
    if (allowed.lookup(inner) != &p) return {};
    return {plain, innerLen};
  }

  void receiveLoop(std::shared_ptr<Bind> b, std::size_t which) {
    std::vector<ReceivedDatagram> dgrams(kMaxReceiveBatch);
    std::vector<std::span<const std::uint8_t>> toTun;
    Outbox out;
    for (;;) {
      auto n = b->receive(which, dgrams);
      if (!n) return;
      handleDatagrams(std::span(dgrams.data(), *n), toTun, out);
    }
  }

  void handleDatagrams(std::span<ReceivedDatagram> dgrams,
                       std::vector<std::span<const std::uint8_t>>& toTun, Outbox& out) {
    Time t = now();
    toTun.clear();
    {
      std::shared_lock cfg(configMu);
      for (auto& d : dgrams) {
        std::uint8_t* msg = d.buffer.data();
        if (d.size < 4 || msg[1] || msg[2] || msg[3]) continue;
        switch (msg[0]) {
          case kInitiation:
            if (d.size == kInitiationSize) handleInitiation(msg, d.source, t, out);
            break;
          case kResponse:
            if (d.size == kResponseSize) handleResponse(msg, d.source, t, out);
            break;
          case kCookieReply:
            if (d.size == kCookieReplySize) handleCookieReply(msg, t);
            break;
          case kTransport:
            if (d.size >= kTransportMinSize) {
              auto inner = handleTransport(msg, d.size, d.source, t, out);
              if (!inner.empty()) toTun.push_back(inner);
            }
            break;
          default:
            break;
        }
      }
    }
    if (!toTun.empty()) tun->write(toTun);
    flush(out);
  }

  // ---- timers ----

  void runTimersNow() {
    Time t = now();
    Outbox out;
    std::int64_t earliest = INT64_MAX;
    {
      std::shared_lock cfg(configMu);
      nextWake.store(INT64_MAX);
      for (auto& [key, sp] : peers) {
        Peer& p = *sp;
        std::lock_guard pl(p.mu);
        auto due = [&](Time& at) {
          if (isZero(at) || t < at) return false;
          at = kZeroTime;
          return true;
        };
        if (due(p.retransmitAt)) {
          if (p.handshakeAttempts > kMaxHandshakeAttempts) {
            // The peer did not answer within the attempt time: give up until new traffic.
            p.sendKeepaliveAt = kZeroTime;
            p.staged.clear();
            if (isZero(p.zeroKeysAt)) arm(p.zeroKeysAt, t + 3 * kRejectAfterTime);
          } else {
            ++p.handshakeAttempts;
            sendInitiationLocked(p, true, t, out);
          }
        }
        if (due(p.sendKeepaliveAt)) {
          sendKeepaliveLocked(p, t, out);
          if (p.needAnotherKeepalive) {
            p.needAnotherKeepalive = false;
            arm(p.sendKeepaliveAt, t + kKeepaliveTimeout);
          }
        }
        if (due(p.newHandshakeAt)) sendInitiationLocked(p, false, t, out);
        if (due(p.zeroKeysAt)) zeroKeysLocked(p);
        if (due(p.persistentKeepaliveAt) && p.keepaliveInterval) sendKeepaliveLocked(p, t, out);
        for (Time at : {p.retransmitAt, p.sendKeepaliveAt, p.newHandshakeAt, p.zeroKeysAt,
                        p.persistentKeepaliveAt})
          if (!isZero(at)) earliest = std::min<std::int64_t>(earliest, at.time_since_epoch().count());
      }
      std::int64_t cur = nextWake.load();
      while (earliest < cur && !nextWake.compare_exchange_weak(cur, earliest)) {
      }
    }
    flush(out);
  }

  void timerLoop(std::stop_token stop) {
    for (;;) {
      std::uint64_t gen;
      {
        std::lock_guard l(timerMu);
        gen = timerGeneration;
      }
      runTimersNow();
      std::unique_lock l(timerMu);
      if (stop.stop_requested()) return;
      std::int64_t wake = nextWake.load();
      auto ready = [&] { return stop.stop_requested() || timerGeneration != gen; };
      if (wake == INT64_MAX) {
        timerCv.wait(l, stop, ready);
      } else {
        Duration d = Time(Duration(wake)) - now();
        if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
        if (d > std::chrono::hours(1)) d = std::chrono::hours(1);
        timerCv.wait_for(l, stop, d, ready);
      }
      if (stop.stop_requested()) return;
    }
  }

  // ---- lifecycle (lifecycleMu held) ----

  std::atomic<bool> tunClosing{false};

  void startReceiversLocked(std::shared_ptr<Bind> b) {
    {
      std::lock_guard l(bindMu);
      bind = b;
    }
    for (std::size_t i = 0; i < b->socketCount(); ++i)
      receivers.emplace_back([this, b, i] { receiveLoop(b, i); });
  }

  void stopReceiversLocked() {
    std::shared_ptr<Bind> b;
    {
      std::lock_guard l(bindMu);
      b = std::move(bind);
      bind.reset();
    }
    if (b) b->close();
    receivers.clear();  // joins
    // A sender may still hold the binding for a moment; the port must be free once this
    // returns, so that up() or a new listen port can take it at once.
    while (b && b.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Status upLocked() {
    if (closed) return err("engine closed", EIO);
    if (isUp.load()) return {};
    auto b = options.bind(listenPort);
    if (!b) return std::unexpected(b.error());
    std::shared_ptr<Bind> shared(std::move(*b));
    if (fwmark) {
      if (auto s = shared->setMark(fwmark); !s) options.log(s.error().message());
    }
    Outbox out;
    {
      std::unique_lock cfg(configMu);
      listenPort = shared->port();
      isUp.store(true);
      Time t = now();
      for (auto& [k, p] : peers) {
        std::lock_guard pl(p->mu);
        if (p->keepaliveInterval) sendKeepaliveLocked(*p, t, out);
      }
    }
    startReceiversLocked(shared);
    flush(out);
    return {};
  }

  void downLocked() {
    if (!isUp.load()) return;
    isUp.store(false);
    stopReceiversLocked();
    std::unique_lock cfg(configMu);
    for (auto& [k, p] : peers) {
      std::lock_guard pl(p->mu);
      resetPeerLocked(*p);
    }
  }

  void removePeerLocked(std::map<Key, std::shared_ptr<Peer>>::iterator it) {
    Peer& p = *it->second;
    {
      std::lock_guard pl(p.mu);
      resetPeerLocked(p);
    }
    allowed.removeValue(&p);
    peers.erase(it);
  }

  void applyLocked(const ConfigChange& c, Outbox& out) {
    Time t = now();
    if (c.privateKey) {
      StaticIdentity id;
      if (!allZero(*c.privateKey)) {
        id.privateKey = *c.privateKey;
        id.publicKey = derivePublicKey(id.privateKey);
        id.present = true;
      }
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
          auto self = peers.find(identity.publicKey);
          if (self != peers.end()) removePeerLocked(self);
        }
      }
      secureZero(id.privateKey.data(), id.privateKey.size());
    }
    if (c.fwmark) fwmark = *c.fwmark;
    if (c.replacePeers) {
      while (!peers.empty()) removePeerLocked(peers.begin());
    }
    for (const auto& pc : c.peers) {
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
      std::lock_guard pl(p.mu);
      if (pc.presharedKey) p.presharedKey = *pc.presharedKey;
      if (pc.endpoint) p.endpoint = *pc.endpoint;
      if (pc.persistentKeepalive) {
        bool wasOff = p.keepaliveInterval == 0;
        p.keepaliveInterval = *pc.persistentKeepalive;
        if (p.keepaliveInterval == 0) p.persistentKeepaliveAt = kZeroTime;
        if (wasOff && p.keepaliveInterval && isUp.load()) sendKeepaliveLocked(p, t, out);
      }
      if (pc.replaceAllowedIps) allowed.removeValue(&p);
      for (const auto& prefix : pc.allowedIps) allowed.insert(prefix, &p);
    }
  }

  Status setLocked(std::string_view text) {
    if (closed) return err("engine closed", EIO);
    auto change = parseSet(text);
    if (!change) return std::unexpected(change.error());
    // A new port is bound before anything changes, so a busy port fails the whole text.
    std::shared_ptr<Bind> fresh;
    if (change->listenPort && isUp.load() && *change->listenPort != listenPort) {
      auto b = options.bind(*change->listenPort);
      if (!b) return err(b.error().message(), b.error().code() ? b.error().code() : EADDRINUSE);
      fresh = std::move(*b);
      stopReceiversLocked();
    }
    Outbox out;
    std::uint32_t oldMark;
    {
      std::unique_lock cfg(configMu);
      oldMark = fwmark;
      applyLocked(*change, out);
      if (fresh)
        listenPort = fresh->port();
      else if (change->listenPort && !isUp.load())
        listenPort = *change->listenPort;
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

  std::string getText() {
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

  void closeAll() {
    std::lock_guard l(lifecycleMu);
    if (closed) return;
    downLocked();
    closed = true;
    tunClosing.store(true);
    tun->close();
    if (tunThread.joinable()) tunThread.join();
    timerThread.request_stop();
    {
      std::lock_guard tl(timerMu);
      timerCv.notify_all();
    }
    if (timerThread.joinable()) timerThread.join();
    std::unique_lock cfg(configMu);
    while (!peers.empty()) removePeerLocked(peers.begin());
    allowed.clear();
    secureZero(identity.privateKey.data(), identity.privateKey.size());
    identity = {};
  }
};

Logger errorLogger(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view message) {
    logLine(prefix + std::string(message));
  };
}

std::unique_ptr<Engine> Engine::create(std::shared_ptr<TunDevice> tun, EngineOptions options) {
  auto impl = std::make_unique<Impl>(std::move(tun), std::move(options));
  Impl* raw = impl.get();
  raw->tunThread = std::jthread([raw] { raw->tunLoop(); });
  raw->timerThread = std::jthread([raw](std::stop_token st) { raw->timerLoop(st); });
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() { close(); }

Status Engine::up() {
  std::lock_guard l(impl_->lifecycleMu);
  return impl_->upLocked();
}

Status Engine::down() {
  std::lock_guard l(impl_->lifecycleMu);
  impl_->downLocked();
  return {};
}

Status Engine::set(std::string_view text) {
  std::lock_guard l(impl_->lifecycleMu);
  return impl_->setLocked(text);
}

Result<std::string> Engine::get() {
  {
    std::lock_guard l(impl_->lifecycleMu);
    if (impl_->closed) return err("engine closed", EIO);
  }
  return impl_->getText();
}

void Engine::close() { impl_->closeAll(); }

void Engine::runTimers() { impl_->runTimersNow(); }

void Engine::forceUnderLoad(bool on) { impl_->forcedLoad.store(on); }

void Engine::receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& source) {
  ReceivedDatagram d{datagram, datagram.size(), source};
  std::vector<std::span<const std::uint8_t>> toTun;
  Outbox out;
  impl_->handleDatagrams(std::span(&d, 1), toTun, out);
}

}  // namespace korvane::engine
