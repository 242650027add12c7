// The send path: packets from the TUN device encrypted to their peer, staged while no key
// is ready.
#include "engine/device.h"

#include <cstring>

namespace korvane::engine {
namespace {

// Rounds up to a multiple of 16 without padding past the MTU: with an MTU of 1420, 100 becomes
// 112, but 1415 becomes 1420 rather than 1424. Above the MTU only the remainder is rounded, so
// 3000 leaves 160 and stays 3000. An MTU of 0 means no cap, and size 0 stays 0.
std::size_t paddedSize(std::size_t size, std::size_t mtu) {
  std::size_t last = size;
  if (mtu && last > mtu) last %= mtu;
  std::size_t padded = (last + 15) & ~std::size_t(15);
  if (mtu && padded > mtu) padded = mtu;
  return size + (padded - last);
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

}  // namespace

void Engine::Impl::flush(Outbox& out) {
  if (out.empty()) return;
  if (relaying.load(std::memory_order_acquire)) wrapForRelays(out);
  auto b = currentBind();
  if (b && b->send(out.datagrams)) {
    // Entry i of counts describes datagram i, so the two lists must stay in step. Only datagrams
    // marked as sent are added to the peer's total.
    for (std::size_t i = 0; i < out.counts.size(); ++i) {
      auto& [peer, n] = out.counts[i];
      if (peer && out.datagrams[i].sent) peer->txBytes.fetch_add(n, std::memory_order_relaxed);
    }
  }
  // Cleared even when there is no bind or the send failed: these datagrams are not retried.
  out.clear();
}

// Null means there is no current key, or it is too old or has used up its counters. The shared
// pointer lets tunLoop go on sealing after it releases the peer's lock.
std::shared_ptr<Keypair> Engine::Impl::sendingKeypairLocked(Peer& p, Time t) {
  auto& kp = p.current;
  if (!kp || t - kp->created >= kRejectAfterTime) return nullptr;
  if (kp->sendCounter.load(std::memory_order_relaxed) >= kRejectAfterMessages) return nullptr;
  return kp;
}

void Engine::Impl::keepKeyFreshSendingLocked(Peer& p, const Keypair& kp, Time t, Outbox& out) {
  // Either side renews after many messages, but only the initiator renews by age, so both ends do
  // not start a handshake at the same moment.
  if (kp.sendCounter.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
      (kp.initiator && t - kp.created >= kRekeyAfterTime))
    sendInitiationLocked(p, false, t, out);
}

std::size_t Engine::Impl::seal(Keypair& kp, std::uint64_t counter, std::uint8_t* buf, std::size_t len) {
  std::size_t padded = paddedSize(len, mtu);
  // The padding is zeroed before encryption, since the buffer may hold bytes of an earlier packet.
  // The caller must leave room after `len` for the padding and the tag.
  std::memset(buf + kTransportHeaderSize + len, 0, padded - len);
  aeadSeal(buf + kTransportHeaderSize, kp.keys.send, counter,
           Bytes(buf + kTransportHeaderSize, padded), {});
  buf[0] = kTransport;
  buf[1] = buf[2] = buf[3] = 0;
  putLe32(buf + 4, kp.remoteIndex);
  putLe64(buf + 8, counter);
  return kTransportHeaderSize + padded + kTagSize;
}

void Engine::Impl::sendStagedLocked(Peer& p, Time t, Outbox& out) {
  if (p.staged.empty()) return;
  auto kp = sendingKeypairLocked(p, t);
  // Without a key or an endpoint the packets stay staged; handleTransport calls this again when a
  // new keypair becomes current.
  if (!kp || !p.endpoint.valid()) {
    sendInitiationLocked(p, false, t, out);
    return;
  }
  bool data = false;
  while (!p.staged.empty()) {
    auto& pkt = p.staged.front();
    std::uint64_t counter = kp->sendCounter.fetch_add(1);
    // Leaves the packet at the front of the queue, to go out under a later key.
    if (counter >= kRejectAfterMessages) break;
    std::vector<std::uint8_t> buf(kTransportHeaderSize + pkt.size() + kTailRoom + 16);
    if (!pkt.empty()) std::memcpy(buf.data() + kTransportHeaderSize, pkt.data(), pkt.size());
    buf.resize(seal(*kp, counter, buf.data(), pkt.size()));
    data = data || !pkt.empty();
    out.addOwned(std::move(buf), p.endpoint, &p);
    p.staged.pop_front();
  }
  // Keepalives alone do not count as data: the receiver does not answer them, so waiting for a
  // reply would start needless handshakes.
  if (data) timersDataSent(p, t);
  timersAnySent(p);
  timersTraversal(p, t);
  keepKeyFreshSendingLocked(p, *kp, t, out);
}

void Engine::Impl::sendKeepaliveLocked(Peer& p, Time t, Outbox& out) {
  // Packets already waiting do the job of a keepalive, so an empty one is added only to an empty
  // queue.
  if (p.staged.empty()) p.staged.emplace_back();
  sendStagedLocked(p, t, out);
}

void Engine::Impl::stageLocked(Peer& p, const std::uint8_t* data, std::size_t len) {
  // A full queue loses its oldest packet, not the new one.
  if (p.staged.size() >= kMaxStagedPackets) p.staged.pop_front();
  p.staged.emplace_back(data, data + len);
}

void Engine::Impl::tunLoop() {
  PacketBuffers bufs;
  std::vector<std::span<std::uint8_t>> spans(kTunBatch);
  std::vector<std::size_t> sizes(kTunBatch);
  for (std::size_t i = 0; i < kTunBatch; ++i) spans[i] = {bufs.at(i), kBufferSize - kTailRoom};
  Outbox out;
  for (;;) {
    std::uint64_t ticket;
    Result<std::size_t> n;
    {
      std::lock_guard l(tunOrder.takeMu);
      // The offset leaves space for the transport header, so seal can encrypt in place without a
      // copy. The ticket is taken even if the read fails, so that path must wait and pass too.
      n = tun->read(spans, sizes, kTransportHeaderSize);
      ticket = tunOrder.takeTicketLocked();
    }
    if (!n) {
      if (!tunClosing.load() && !tunFailed.exchange(true)) {
        options.log("tun read failed: " + n.error().message());
        if (options.onDeviceGone) options.onDeviceGone();
      }
      tunOrder.waitTurn(ticket);
      tunOrder.pass();
      return;
    }
    if (!isUp.load()) {
      // Passing out of turn would let a later ticket go before an earlier one still at work.
      tunOrder.waitTurn(ticket);
      tunOrder.pass();
      continue;
    }
    Time t = now();
    {
      auto view = currentView();
      for (std::size_t i = 0; i < *n; ++i) {
        std::uint8_t* buf = bufs.at(i);
        std::size_t len = sizes[i];
        if (kTransportHeaderSize + paddedSize(len, mtu) + kTagSize > kMaxDatagramSize) {
          if (droppedTooLarge.fetch_add(1, std::memory_order_relaxed) == 0)
            options.log("dropping packets too large for one UDP datagram (" + std::to_string(len) + " bytes)");
          continue;
        }
        IpAddress dst;
        if (!destinationOf(buf + kTransportHeaderSize, len, dst)) continue;
        auto* found = view->allowed.find(dst);
        if (!found) continue;
        Peer* p = found->get();
        std::shared_ptr<Keypair> kp;
        std::uint64_t counter = 0;
        Endpoint ep;
        {
          std::lock_guard pl(p->mu);
          if (!p->endpoint.valid() || p->removed) continue;
          kp = sendingKeypairLocked(*p, t);
          if (kp) counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
          // A packet also joins the queue when older ones are still staged, so it cannot overtake
          // them. The counter taken above is then left unused, which is harmless: counters must be
          // unique, not consecutive.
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
        // Encryption runs outside the peer's lock; the counter was already reserved under it, so
        // no other thread can use the same one with this key.
        std::size_t size = seal(*kp, counter, buf, len);
        out.add({buf, size}, ep, p);
      }
    }
    tunOrder.waitTurn(ticket);
    // Sent within the turn, so batches leave in the order they were read, and before the next read
    // reuses the buffers.
    flush(out);
    tunOrder.pass();
  }
}

}  // namespace korvane::engine
