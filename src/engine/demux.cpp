// What shares the engine's UDP socket with WireGuard: STUN messages handed to the owner,
// TURN ChannelData unwrapped from the relays the owner names and WireGuard wrapped for them,
// raw datagrams of the owner's own.
#include <cerrno>
#include <cstring>

#include "engine/datagram_kind.h"
#include "engine/device.h"

namespace korvane::engine {
namespace {

constexpr std::uint16_t kFirstChannel = 0x4000;
constexpr std::uint16_t kLastChannel = 0x4FFF;
// Channels of a relay are bounded by their numbers; this bounds the relays.
constexpr std::size_t kMaxRelayChannels = 1 << 16;

bool usable(const Endpoint& e) { return e.valid() && e.port != 0; }

}  // namespace

Result<std::shared_ptr<const RelayTable>> RelayTable::make(const std::vector<RelayChannel>& channels) {
  if (channels.empty()) return std::shared_ptr<const RelayTable>();
  if (channels.size() > kMaxRelayChannels)
    return err("relay channels: more than " + std::to_string(kMaxRelayChannels), EINVAL);
  auto table = std::make_shared<RelayTable>();
  std::unordered_map<Endpoint, bool, EndpointHash> relays;
  for (const auto& c : channels) {
    if (!usable(c.relay)) return err("relay channels: invalid relay address " + formatEndpoint(c.relay), EINVAL);
    if (!usable(c.peer)) return err("relay channels: invalid peer address " + formatEndpoint(c.peer), EINVAL);
    if (c.channel < kFirstChannel || c.channel > kLastChannel)
      return err("relay channels: channel number " + std::to_string(c.channel) + " outside 0x4000-0x4FFF", EINVAL);
    if (!table->byPeer.emplace(c.peer, Route{c.relay, c.channel}).second)
      return err("relay channels: peer address " + formatEndpoint(c.peer) + " on two channels", EINVAL);
    if (!table->byChannel.emplace(ChannelKey{c.relay, c.channel}, c.peer).second)
      return err("relay channels: channel " + std::to_string(c.channel) + " of " + formatEndpoint(c.relay) +
                     " given twice",
                 EINVAL);
    relays.emplace(c.relay, true);
  }
  // A datagram to such a peer would be wrapped and sent to the relay, whose own traffic
  // would in turn be wrapped: the owner has mixed up the two addresses.
  for (const auto& [peer, route] : table->byPeer)
    if (relays.contains(peer)) return err("relay channels: peer address " + formatEndpoint(peer) + " is a relay", EINVAL);
  return std::shared_ptr<const RelayTable>(std::move(table));
}

void Engine::Impl::openOther(const DataView& v, ReceivedDatagram& d,
                             std::vector<std::span<const std::uint8_t>>& toTun, Outbox& out, bool queueHandshakes,
                             Time t, ReachSnapshot& reach) {
  auto bytes = std::span<const std::uint8_t>(d.buffer.data(), d.size);
  DatagramKind kind = classifyDatagram(bytes);
  if (kind == DatagramKind::wireguard) {
    droppedUnknown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!reach.fetched) {
    std::lock_guard l(reachMu);
    reach.stun = stunHandler;
    reach.relays = relays;
    reach.fetched = true;
  }
  if (kind == DatagramKind::stun) {
    stunReceived.fetch_add(1, std::memory_order_relaxed);
    if (reach.stun) (*reach.stun)(bytes, d.source);
    return;
  }
  std::uint16_t channel = std::uint16_t(bytes[0] << 8 | bytes[1]);
  const Endpoint* peer = nullptr;
  if (reach.relays) {
    auto it = reach.relays->byChannel.find(RelayTable::ChannelKey{d.source, channel});
    if (it != reach.relays->byChannel.end()) peer = &it->second;
  }
  if (!peer) {
    droppedChannelData.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Over UDP the length field, not the datagram, says where the data ends (a sender may pad).
  std::size_t length = std::size_t(bytes[2]) << 8 | bytes[3];
  ReceivedDatagram inner{d.buffer.subspan(kChannelDataHeaderSize, length), length, *peer};
  if (openWireGuard(v, inner, toTun, out, queueHandshakes, t))
    relayedReceived.fetch_add(1, std::memory_order_relaxed);
  else
    droppedUnknown.fetch_add(1, std::memory_order_relaxed);
}

void Engine::Impl::wrapForRelays(Outbox& out) {
  std::shared_ptr<const RelayTable> table;
  {
    std::lock_guard l(reachMu);
    table = relays;
  }
  if (!table) return;
  for (auto& d : out.datagrams) {
    auto it = table->byPeer.find(d.destination);
    if (it == table->byPeer.end()) continue;
    const auto& route = it->second;
    // No padding: over UDP the length field marks the end.
    std::vector<std::uint8_t> wrapped(kChannelDataHeaderSize + d.data.size());
    wrapped[0] = std::uint8_t(route.channel >> 8);
    wrapped[1] = std::uint8_t(route.channel);
    wrapped[2] = std::uint8_t(d.data.size() >> 8);
    wrapped[3] = std::uint8_t(d.data.size());
    if (!d.data.empty()) std::memcpy(wrapped.data() + kChannelDataHeaderSize, d.data.data(), d.data.size());
    out.owned.push_back(std::move(wrapped));
    d.data = out.owned.back();
    d.destination = route.relay;
  }
}

void Engine::setStunHandler(StunHandler handler) {
  auto h = handler ? std::make_shared<const StunHandler>(std::move(handler)) : nullptr;
  std::lock_guard l(impl_->reachMu);
  impl_->stunHandler.swap(h);
  // The old handler dies with `h`, after the lock, in case the owner's state it holds has a
  // destructor that takes a lock of its own.
}

Status Engine::sendRaw(const Endpoint& to, std::span<const std::uint8_t> datagram) {
  if (!usable(to)) return err("raw datagram: invalid destination " + formatEndpoint(to), EINVAL);
  if (datagram.empty() || datagram.size() > kMaxDatagramSize)
    return err("raw datagram: size " + std::to_string(datagram.size()) + " is not 1 to " +
                   std::to_string(kMaxDatagramSize),
               EMSGSIZE);
  auto b = impl_->currentBind();
  if (!b) return err("raw datagram: engine is down", ENOTCONN);
  OutgoingDatagram d{datagram, to};
  if (auto s = b->send(std::span(&d, 1)); !s) return s;
  if (!d.sent) return err("raw datagram to " + formatEndpoint(to) + " not sent", EIO);
  return {};
}

Status Engine::setRelayChannels(std::vector<RelayChannel> channels) {
  auto table = RelayTable::make(channels);
  if (!table) return std::unexpected(table.error());
  std::shared_ptr<const RelayTable> old = std::move(*table);
  {
    std::lock_guard l(impl_->reachMu);
    impl_->relays.swap(old);
    impl_->relaying.store(impl_->relays != nullptr, std::memory_order_release);
  }
  impl_->relaysChanged(old.get());
  return {};
}

DatagramCounts Engine::datagramCounts() const {
  return {impl_->stunReceived.load(), impl_->relayedReceived.load(), impl_->droppedUnknown.load(),
          impl_->droppedChannelData.load()};
}

}  // namespace korvane::engine
