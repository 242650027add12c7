// Handshake messages: sending initiations, answering them, consuming responses and cookie
// replies, and the load check in front of them.
#include "engine/device.h"

#include <cstring>

#include "base/stop_wait.h"

namespace korvane::engine {
namespace {

// More handshake messages than this in one second counts as being under load.
constexpr int kUnderLoadHandshakesPerSecond = 1024;

}  // namespace

bool Engine::Impl::makeInitiationLocked(Peer& p, Time t, std::vector<std::uint8_t>& msg) {
  auto id = currentView()->identity;
  if (p.removed || !id->present || !isUp.load()) return false;
  clearHandshakeLocked(p);
  auto idx = registerIndex(p.shared_from_this());
  msg.assign(kInitiationSize, 0);
  // The peer refuses a timestamp no newer than the last one it took, so one taken from a wall
  // clock that was stepped back would be refused until the clock caught up again.
  Time stamp = wallNow();
  if (!isZero(p.lastTimestampSent) && stamp < p.lastTimestampSent + kTimestampResolution)
    stamp = p.lastTimestampSent + kTimestampResolution;
  p.lastTimestampSent = stamp;
  if (!createInitiation(msg.data(), p.handshake, *id, p.publicKey, idx, stamp)) {
    unregisterIndex(idx);
    p.handshake.clear();
    return false;
  }
  p.cookies.addMacs(msg.data(), kInitiationMac1, t);
  return true;
}

void Engine::Impl::sendInitiationLocked(Peer& p, bool retry, Time t, Outbox& out) {
  if (!retry) p.handshakeAttempts = 0;
  if (!isZero(p.lastSentHandshake) && t - p.lastSentHandshake < kRekeyTimeout && t >= p.lastSentHandshake)
    return;
  if (!p.endpoint.valid() && !p.candidates.empty()) p.endpoint = p.candidates.front();
  if (p.removed || !p.endpoint.valid() || !currentView()->identity->present || !isUp.load()) return;
  if (!takeInitiationBudgetLocked(p, t)) {
    // Its candidates took this second's share; the retry comes when the next one starts.
    arm(p.retransmitAt, p.initiationWindow + std::chrono::seconds(1));
    return;
  }
  p.lastSentHandshake = t;
  std::vector<std::uint8_t> msg;
  if (!makeInitiationLocked(p, t, msg)) return;
  beginOpeningLocked(p, msg, t);
  out.addOwned(std::move(msg), p.endpoint, &p);
  timersTraversal(p, t);
  timersAnySent(p);
  arm(p.retransmitAt, t + kRekeyTimeout + jitter());
}

void Engine::Impl::queueHandshake(const ReceivedDatagram& d) {
  std::size_t mac2 = (d.size == kInitiationSize ? kInitiationMac1 : kResponseMac1) + 16;
  bool withCookie = !allZero(Bytes(d.buffer.data() + mac2, 16));
  {
    std::lock_guard l(handshakeMu);
    auto& queue = withCookie ? handshakeQueueWithCookie : handshakeQueue;
    if (queue.size() >= kMaxQueuedHandshakes) return;
    QueuedHandshake& q = queue.emplace_back();
    std::memcpy(q.bytes.data(), d.buffer.data(), d.size);
    q.size = d.size;
    q.source = d.source;
  }
  handshakeCv.notify_one();
}

void Engine::Impl::handleHandshake(std::uint8_t* msg, std::size_t size, const Endpoint& src, Time t,
                                   Outbox& out) {
  // A message queued before down() must not start a session after it.
  if (!isUp.load()) return;
  if (msg[0] == kInitiation && size == kInitiationSize) handleInitiation(msg, src, t, out);
  if (msg[0] == kResponse && size == kResponseSize) handleResponse(msg, src, t, out);
}

void Engine::Impl::handshakeLoop(std::stop_token stop) {
  std::deque<QueuedHandshake> batch;
  Outbox out;
  for (;;) {
    {
      std::unique_lock l(handshakeMu);
      waitUntil(handshakeCv, l, stop, [&] { return !handshakeQueue.empty() || !handshakeQueueWithCookie.empty(); });
      if (stop.stop_requested()) return;
      // A bounded batch, so replies go out steadily while a flood goes on.
      for (auto* queue : {&handshakeQueueWithCookie, &handshakeQueue}) {
        while (batch.size() < 64 && !queue->empty()) {
          batch.push_back(queue->front());
          queue->pop_front();
        }
      }
    }
    {
      std::shared_lock cfg(configMu);
      for (auto& q : batch) handleHandshake(q.bytes.data(), q.size, q.source, now(), out);
    }
    batch.clear();
    flush(out);
  }
}

bool Engine::Impl::underLoad(Time t) {
  if (forcedLoad.load()) return true;
  std::lock_guard l(loadMu);
  if (isZero(loadWindow) || t - loadWindow >= std::chrono::seconds(1) || t < loadWindow) {
    loadWindow = t;
    loadCount = 0;
  }
  if (++loadCount > kUnderLoadHandshakesPerSecond) underLoadUntil = t + std::chrono::seconds(1);
  return !isZero(underLoadUntil) && t < underLoadUntil;
}

bool Engine::Impl::admitHandshake(const std::uint8_t* msg, std::size_t mac1Offset, std::uint32_t senderIndex,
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

void Engine::Impl::handleInitiation(const std::uint8_t* msg, const Endpoint& src, Time t, Outbox& out) {
  if (!admitHandshake(msg, kInitiationMac1, getLe32(msg + 4), src, t, out)) return;
  Handshake hs;
  auto id = currentView()->identity;
  auto consumed = consumeInitiation(msg, hs, *id);
  if (!consumed) return;
  auto it = peers.find(consumed->peerPublic);
  if (it == peers.end()) {
    hs.clear();
    return;
  }
  Peer& p = *it->second;
  std::lock_guard pl(p.mu);
  if (p.removed) {
    hs.clear();
    return;
  }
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
  p.lastResponse = resp;
  p.lastResponseTo = src;
  p.lastResponseAt = t;
  auto kp = installKeypair(keys, t, false, idx, p.handshake.remoteIndex);
  p.handshake.clear();
  dropKeypair(p.next);
  dropKeypair(p.previous);
  p.next = kp;
  roamLocked(p, src, t, false);
  p.rxBytes.fetch_add(kInitiationSize, std::memory_order_relaxed);
  timersAnyReceived(p);
  timersTraversal(p, t);
  timersSessionDerived(p, t);
  out.addOwned(std::move(resp), src, &p);
  timersAnySent(p);
}

void Engine::Impl::handleResponse(const std::uint8_t* msg, const Endpoint& src, Time t, Outbox& out) {
  if (!admitHandshake(msg, kResponseMac1, getLe32(msg + 4), src, t, out)) return;
  auto entry = lookupIndex(getLe32(msg + 8));
  if (!entry || entry->keypair) return;
  Peer& p = *entry->peer;
  std::lock_guard pl(p.mu);
  if (p.handshake.state != Handshake::State::kInitiationCreated ||
      p.handshake.localIndex != getLe32(msg + 8))
    return;
  SessionKeys keys;
  if (!consumeResponse(msg, p.handshake, *currentView()->identity, p.publicKey, p.presharedKey, keys)) return;
  auto kp = installKeypair(keys, t, true, p.handshake.localIndex, p.handshake.remoteIndex);
  p.handshake.clear();
  // A crossing handshake may have left a next keypair that never got confirmed: it becomes
  // the previous one and the current one goes, out of the index table with its keys.
  dropKeypair(p.previous);
  if (p.next) {
    p.previous = std::move(p.next);
    dropKeypair(p.current);
  } else {
    p.previous = std::move(p.current);
  }
  p.current = kp;
  roamLocked(p, src, t, true);
  p.rxBytes.fetch_add(kResponseSize, std::memory_order_relaxed);
  timersAnyReceived(p);
  timersTraversal(p, t);
  timersSessionDerived(p, t);
  timersHandshakeComplete(p);
  sendKeepaliveLocked(p, t, out);
}

void Engine::Impl::handleCookieReply(const std::uint8_t* msg, Time t) {
  auto entry = lookupIndex(getLe32(msg + 4));
  if (!entry) return;
  std::lock_guard pl(entry->peer->mu);
  entry->peer->cookies.consumeReply(msg, t);
}

}  // namespace korvane::engine
