// Keypairs of a peer and the index table that names them to the other side.
#include "engine/device.h"

namespace korvane::engine {

// Reserves a random index with no keypair yet. try_emplace refuses an index already in use, and
// the loop then draws another; search and insertion share one lock, so two callers cannot get the
// same one.
std::uint32_t Engine::Impl::registerIndex(const std::shared_ptr<Peer>& peer) {
  std::lock_guard l(indexMu);
  for (;;) {
    std::uint32_t idx;
    randomBytes({reinterpret_cast<std::uint8_t*>(&idx), sizeof idx});
    if (indices.try_emplace(idx, IndexEntry{peer, nullptr}).second) return idx;
  }
}

void Engine::Impl::setIndexKeypair(std::uint32_t idx, std::shared_ptr<Keypair> kp) {
  std::lock_guard l(indexMu);
  auto it = indices.find(idx);
  // An index unregistered in the meantime is not brought back.
  if (it != indices.end()) it->second.keypair = std::move(kp);
}

void Engine::Impl::unregisterIndex(std::uint32_t idx) {
  std::lock_guard l(indexMu);
  indices.erase(idx);
}

std::optional<IndexEntry> Engine::Impl::lookupIndex(std::uint32_t idx) {
  std::lock_guard l(indexMu);
  auto it = indices.find(idx);
  if (it == indices.end()) return std::nullopt;
  // Returns a copy, whose shared pointers keep the keypair alive after the lock is released.
  return it->second;
}

// `localIndex` must already be registered, or the table will not lead to this keypair. The
// caller's `keys` are wiped once copied.
std::shared_ptr<Keypair> Engine::Impl::installKeypair(SessionKeys& keys, Time t, bool initiator,
                                                     std::uint32_t localIndex, std::uint32_t remoteIndex) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = keys;
  keys.clear();
  kp->created = t;
  kp->initiator = initiator;
  kp->localIndex = localIndex;
  kp->remoteIndex = remoteIndex;
  setIndexKeypair(localIndex, kp);
  return kp;
}

void Engine::Impl::dropKeypair(std::shared_ptr<Keypair>& kp) {
  // The table holds a reference too, so resetting the pointer alone would keep the keypair alive.
  if (kp) unregisterIndex(kp->localIndex);
  kp.reset();
}

void Engine::Impl::clearHandshakeLocked(Peer& p) {
  // Erases the index with whatever keypair is attached to it.
  if (p.handshake.state == Handshake::State::kInitiationCreated) unregisterIndex(p.handshake.localIndex);
  p.handshake.clear();
}

void Engine::Impl::zeroKeysLocked(Peer& p) {
  dropKeypair(p.previous);
  dropKeypair(p.current);
  dropKeypair(p.next);
  clearHandshakeLocked(p);
}

void Engine::Impl::resetPeerLocked(Peer& p) {
  zeroKeysLocked(p);
  p.staged.clear();
  p.retransmitAt = p.sendKeepaliveAt = p.newHandshakeAt = p.zeroKeysAt = p.persistentKeepaliveAt = kZeroTime;
  p.opening.clear();
  p.openingDue.clear();
  p.openingAt = p.probeAt = p.endpointProvedAt = p.lastResponseAt = kZeroTime;
  p.lastResponse.clear();
  p.handshakeAttempts = 0;
  p.lastSentHandshake = kZeroTime;
  p.needAnotherKeepalive = false;
  p.sentLastMinuteHandshake = false;
}

}  // namespace korvane::engine
