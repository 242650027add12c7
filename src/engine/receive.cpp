// The receive path: datagrams from the binding sorted by type, transport data decrypted and
// checked before it reaches the TUN device.
#include "engine/device.h"

#include <cstring>

namespace korvane::engine {
namespace {

// The inner source address of a decrypted packet and its real length, or nothing when it
// is not a well-formed IP packet.
bool innerPacket(const std::uint8_t* p, std::size_t size, IpAddress& src, std::size_t& length) {
  if (size < 1) return false;
  int version = p[0] >> 4;
  if (version == 4 && size >= 20) {
    // The IPv4 total length includes the header, so bytes 0x00 0x54 give 84. If the sender padded
    // that packet to 96 bytes, returning 84 keeps the padding off the TUN device.
    length = std::size_t(p[2]) << 8 | p[3];
    if (length < 20 || length > size) return false;
    src.family = 4;
    std::memcpy(src.bytes.data(), p + 12, 4);
    return true;
  }
  if (version == 6 && size >= 40) {
    // The IPv6 length field leaves out the fixed 40-byte header: a field of 64 means a 104-byte
    // packet.
    length = 40 + (std::size_t(p[4]) << 8 | p[5]);
    if (length > size) return false;
    src.family = 6;
    std::memcpy(src.bytes.data(), p + 8, 16);
    return true;
  }
  return false;
}

}  // namespace

// Decrypts in place and returns a view into `msg`, so the buffer must stay untouched until the
// packet is written. An empty result means a drop or a keepalive. A packet dropped for its inner
// address has still updated the peer's keys, endpoint and timers.
std::span<const std::uint8_t> Engine::Impl::handleTransport(const DataView& v, std::uint8_t* msg, std::size_t size,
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
    // Checked only once decryption has succeeded: a forged message with a high counter would
    // otherwise move the window and get genuine packets refused.
    std::lock_guard rl(kp.replayMu);
    if (!kp.replay.check(counter)) return {};
  }
  std::size_t len = size - kTransportHeaderSize - kTagSize;
  Peer& p = *entry->peer;
  {
    std::lock_guard pl(p.mu);
    // The first message that opens under the next keypair proves the peer holds it. The rotation
    // comes before sendStagedLocked, which sends with whatever is current.
    if (p.next == entry->keypair) {
      dropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      p.next.reset();
      timersHandshakeComplete(p);
      sendStagedLocked(p, t, out);
    }
    roamLocked(p, src, t, true);
    // A side that mostly receives may not reach the send path's age check, so the initiator also
    // renews here, while the key still has kKeepaliveTimeout plus kRekeyTimeout left. The flag
    // stops further packets from asking again.
    if (p.current == entry->keypair && kp.initiator && !p.sentLastMinuteHandshake &&
        t - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p.sentLastMinuteHandshake = true;
      sendInitiationLocked(p, false, t, out);
    }
    timersTraversal(p, t);
    timersAnyReceived(p);
    p.rxBytes.fetch_add(size, std::memory_order_relaxed);
    // A keepalive must not reach timersDataReceived, or two idle peers would keep answering each
    // other's keepalives.
    if (len == 0) return {};
    timersDataReceived(p, t);
  }
  IpAddress inner;
  std::size_t innerLen = 0;
  if (!innerPacket(plain, len, inner, innerLen)) return {};
  // A peer may only speak for the addresses it is allowed; anything else is spoofed.
  auto* allowedPeer = v.allowed.find(inner);
  if (!allowedPeer || allowedPeer->get() != &p) return {};
  return {plain, innerLen};
}

void Engine::Impl::receiveLoop(std::shared_ptr<Bind> b, std::size_t which, std::shared_ptr<BatchOrder> order) {
  std::vector<ReceivedDatagram> dgrams(kMaxReceiveBatch);
  std::vector<std::span<const std::uint8_t>> toTun;
  Outbox out;
  for (;;) {
    std::uint64_t ticket;
    Result<std::size_t> n;
    {
      std::lock_guard l(order->takeMu);
      // Receiving and taking the ticket under one lock makes ticket order match receive order,
      // while decryption runs outside it.
      n = b->receive(which, dgrams);
      if (!n) return;  // closed: the others fail the same way, no ticket is left waiting
      ticket = order->takeTicketLocked();
    }
    openDatagrams(std::span(dgrams.data(), *n), toTun, out, true);
    // Turns keep TUN writes in receive order. Even a batch with nothing to write must wait and
    // pass, or later tickets would be stuck.
    order->waitTurn(ticket);
    if (!toTun.empty()) tun->write(toTun);
    order->pass();
    flush(out);
  }
}

void Engine::Impl::handleDatagrams(std::span<ReceivedDatagram> dgrams,
                                   std::vector<std::span<const std::uint8_t>>& toTun, Outbox& out,
                                   bool queueHandshakes) {
  openDatagrams(dgrams, toTun, out, queueHandshakes);
  if (!toTun.empty()) tun->write(toTun);
  flush(out);
}

// Returns true once the datagram is taken as WireGuard, even if it then fails to decrypt; false
// hands it to openOther.
bool Engine::Impl::openWireGuard(const DataView& v, ReceivedDatagram& d,
                                 std::vector<std::span<const std::uint8_t>>& toTun, Outbox& out,
                                 bool queueHandshakes, Time t) {
  std::uint8_t* msg = d.buffer.data();
  if (d.size < 4 || msg[1] || msg[2] || msg[3]) return false;
  switch (msg[0]) {
    case kInitiation:
    case kResponse:
      if (d.size != (msg[0] == kInitiation ? kInitiationSize : kResponseSize)) return false;
      if (queueHandshakes) {
        queueHandshake(d);
      } else {
        std::shared_lock cfg(configMu);
        handleHandshake(msg, d.size, d.source, t, out);
      }
      return true;
    case kCookieReply:
      if (d.size != kCookieReplySize) return false;
      handleCookieReply(msg, t);
      return true;
    case kTransport:
      // handleTransport subtracts the header and tag sizes from an unsigned size, so shorter
      // messages must stop here.
      if (d.size < kTransportMinSize) return false;
      if (auto inner = handleTransport(v, msg, d.size, d.source, t, out); !inner.empty()) toTun.push_back(inner);
      return true;
    default:
      return false;
  }
}

void Engine::Impl::openDatagrams(std::span<ReceivedDatagram> dgrams,
                                 std::vector<std::span<const std::uint8_t>>& toTun, Outbox& out,
                                 bool queueHandshakes) {
  Time t = now();
  toTun.clear();
  auto view = currentView();
  ReachSnapshot reach;
  for (auto& d : dgrams) {
    // WireGuard first and at the cost it always had: the rest share its socket but are rare.
    if (!openWireGuard(*view, d, toTun, out, queueHandshakes, t))
      openOther(*view, d, toTun, out, queueHandshakes, t, reach);
  }
}

}  // namespace korvane::engine
