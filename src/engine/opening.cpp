// Seeking a peer on every address it registered: initiations to each candidate while there is
// no session, the endpoint taken from whichever answers, and a relayed peer offered its direct
// addresses again now and then, so that a path that opens later is used.
#include <algorithm>
#include <tuple>

#include "engine/device.h"

namespace korvane::engine {
namespace {

// The candidates get the initiation one after another this far apart: a list of eight is out
// within a third of a second, and an earlier (preferred) address is a little ahead of a later one.
constexpr std::chrono::milliseconds kOpeningSpacing{40};
// Initiations a peer gets per second, over all its addresses.
constexpr int kMaxInitiationsPerSecond = int(kMaxPeerCandidates);
// How often a peer on a relayed endpoint is offered a handshake on its direct addresses: well
// within a heartbeat of the control plane, so a path that opens is taken about as soon as the
// devices could learn of it otherwise.
constexpr std::chrono::seconds kDirectProbeEvery{3};
// A direct endpoint that proved itself this lately is kept against a relayed source: datagrams
// still on their way through the relay must not pull the peer back there.
constexpr Duration kDirectHold = kKeepaliveTimeout;

bool contains(const std::vector<Endpoint>& list, const Endpoint& e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

bool onChannel(const Endpoint& e, const RelayTable* table) { return table && e.valid() && table->byPeer.contains(e); }

}  // namespace

bool Engine::Impl::seekingLocked(Peer& p, Time t) {
  return !sendingKeypairLocked(p, t) || p.handshakeAttempts > 0;
}

bool Engine::Impl::takeInitiationBudgetLocked(Peer& p, Time t) {
  if (isZero(p.initiationWindow) || t < p.initiationWindow || t - p.initiationWindow >= std::chrono::seconds(1)) {
    p.initiationWindow = t;
    p.initiationsSent = 0;
  }
  if (p.initiationsSent >= kMaxInitiationsPerSecond) return false;
  ++p.initiationsSent;
  return true;
}

void Engine::Impl::beginOpeningLocked(Peer& p, const std::vector<std::uint8_t>& msg, Time t) {
  p.opening.clear();
  p.openingDue.clear();
  p.openingAt = kZeroTime;
  // Kept even without candidates: a list that comes while the handshake waits gets it too.
  if (!seekingLocked(p, t)) return;
  p.opening = msg;
  p.openingIndex = p.handshake.localIndex;
  for (const auto& c : p.candidates)
    if (c != p.endpoint) p.openingDue.push_back(c);
  if (!p.openingDue.empty()) arm(p.openingAt, t + kOpeningSpacing);
}

void Engine::Impl::sendOpeningLocked(Peer& p, Time t, Outbox& out) {
  // The handshake it began was answered, replaced or given up: nothing more to send.
  if (p.removed || p.opening.empty() || p.handshake.state != Handshake::State::kInitiationCreated ||
      p.handshake.localIndex != p.openingIndex || !isUp.load()) {
    p.opening.clear();
    p.openingDue.clear();
    return;
  }
  if (p.openingDue.empty()) return;
  if (!takeInitiationBudgetLocked(p, t)) {
    arm(p.openingAt, p.initiationWindow + std::chrono::seconds(1));
    return;
  }
  out.addOwned(p.opening, p.openingDue.front(), &p);
  p.openingDue.pop_front();
  if (!p.openingDue.empty()) arm(p.openingAt, t + kOpeningSpacing);
}

void Engine::Impl::setCandidatesLocked(Peer& p, std::vector<Endpoint> endpoints, Time t, Outbox& out) {
  if (endpoints == p.candidates) return;
  std::vector<Endpoint> added;
  for (const auto& e : endpoints)
    if (!contains(p.candidates, e)) added.push_back(e);
  p.candidates = std::move(endpoints);
  if (!p.endpoint.valid() && !p.candidates.empty()) p.endpoint = p.candidates.front();
  armProbeLocked(p, t, currentSight());
  if (added.empty() || p.removed || !isUp.load() || !seekingLocked(p, t)) return;
  const bool waiting = !p.opening.empty() && p.handshake.state == Handshake::State::kInitiationCreated &&
                       p.handshake.localIndex == p.openingIndex && t >= p.lastSentHandshake &&
                       t - p.lastSentHandshake < kRekeyTimeout;
  if (!waiting) {
    sendInitiationLocked(p, false, t, out);
    return;
  }
  // The initiation under way goes to the new addresses now rather than at its retry: both
  // sides learn of each other at about the same heartbeat, and their NATs open for each other
  // only while both send.
  for (const auto& e : added)
    if (e != p.endpoint && std::find(p.openingDue.begin(), p.openingDue.end(), e) == p.openingDue.end())
      p.openingDue.push_back(e);
  p.openingAt = kZeroTime;
  sendOpeningLocked(p, t, out);
}

RelaySight Engine::Impl::currentSight() {
  std::lock_guard l(reachMu);
  return {relays, relayHosts};
}

bool RelaySight::relayed(const Endpoint& e) const {
  // The side that answers through a channel knows its peer's address by the channel; the
  // other sees an address like any, and knows it only by its host. Both must, so that either
  // side's NAT may be the one that lets a direct path open.
  if (!e.valid()) return false;
  if (onChannel(e, table.get())) return true;
  return hosts && std::find(hosts->begin(), hosts->end(), e.address) != hosts->end();
}

void Engine::Impl::roamLocked(Peer& p, const Endpoint& src, Time t, bool proved) {
  if (src == p.endpoint) {
    if (proved) p.endpointProvedAt = t;
    return;
  }
  const RelaySight sight = currentSight();
  if (p.endpoint.valid() && !isZero(p.endpointProvedAt) && t >= p.endpointProvedAt &&
      t - p.endpointProvedAt < kDirectHold && sight.relayed(src) && !sight.relayed(p.endpoint))
    return;
  p.endpoint = src;
  p.endpointProvedAt = proved ? t : kZeroTime;
  armProbeLocked(p, t, sight);
}

void Engine::Impl::armProbeLocked(Peer& p, Time t, const RelaySight& sight) {
  if (!isZero(p.probeAt) || !sight.relayed(p.endpoint)) return;
  const bool anyDirect = std::any_of(p.candidates.begin(), p.candidates.end(), [&](const Endpoint& c) {
    return c != p.endpoint && !sight.relayed(c);
  });
  if (anyDirect) arm(p.probeAt, t + kDirectProbeEvery + jitter());
}

void Engine::Impl::relaysChanged(const RelayTable* before) {
  Time t = now();
  const RelaySight sight = currentSight();
  const RelayTable* table = sight.table.get();
  Outbox out;
  {
    std::shared_lock cfg(configMu);
    for (auto& [key, sp] : peers) {
      Peer& p = *sp;
      std::lock_guard pl(p.mu);
      armProbeLocked(p, t, sight);
      if (p.lastResponse.empty()) continue;
      if (t < p.lastResponseAt || t - p.lastResponseAt >= kRekeyTimeout) {
        p.lastResponse.clear();
        continue;
      }
      if (onChannel(p.lastResponseTo, table) && !onChannel(p.lastResponseTo, before)) {
        out.addOwned(std::move(p.lastResponse), p.lastResponseTo, &p);
        p.lastResponse.clear();
      }
    }
  }
  flush(out);
}

void Engine::Impl::probeDirectLocked(Peer& p, Time t, Outbox& out) {
  const RelaySight sight = currentSight();
  if (p.removed || !sight.relayed(p.endpoint)) return;
  std::vector<Endpoint> direct;
  for (const auto& c : p.candidates)
    if (c != p.endpoint && !sight.relayed(c)) direct.push_back(c);
  if (direct.empty()) return;
  arm(p.probeAt, t + kDirectProbeEvery + jitter());
  // Without a session the opening seeks every address already; and a handshake under way
  // (a rekey through the relay) is left to finish.
  if (!sendingKeypairLocked(p, t) || !isUp.load()) return;
  if (!isZero(p.lastSentHandshake) && t >= p.lastSentHandshake && t - p.lastSentHandshake < kRekeyTimeout) return;
  std::vector<std::uint8_t> msg;
  if (!makeInitiationLocked(p, t, msg)) return;
  // No retry of its own: the session through the relay goes on, and the next offer comes in a
  // few seconds. An answer is a handshake like any other, and moves the peer where it came from.
  for (const auto& d : direct) {
    if (!takeInitiationBudgetLocked(p, t)) break;
    out.addOwned(msg, d, &p);
  }
}

Status Engine::setRelayHosts(std::vector<IpAddress> hosts) {
  if (hosts.size() > kMaxRelayHosts)
    return err("relay hosts: more than " + std::to_string(kMaxRelayHosts), EINVAL);
  for (const auto& h : hosts)
    if (h.family != 4 && h.family != 6) return err("relay hosts: an invalid address", EINVAL);
  std::sort(hosts.begin(), hosts.end(), [](const IpAddress& x, const IpAddress& y) {
    return std::tie(x.family, x.bytes) < std::tie(y.family, y.bytes);
  });
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  std::shared_ptr<const std::vector<IpAddress>> next;
  if (!hosts.empty()) next = std::make_shared<const std::vector<IpAddress>>(std::move(hosts));
  const RelayTable* table = nullptr;
  std::shared_ptr<const RelayTable> keep;
  {
    std::lock_guard l(impl_->reachMu);
    // The same list every heartbeat: nothing to look at again.
    if (next == impl_->relayHosts || (next && impl_->relayHosts && *next == *impl_->relayHosts)) return {};
    impl_->relayHosts = std::move(next);
    keep = impl_->relays;
    table = keep.get();
  }
  // The channels did not change: no response goes again.
  impl_->relaysChanged(table);
  return {};
}

Status Engine::setCandidates(const std::vector<PeerCandidates>& list) {
  for (const auto& pc : list) {
    if (pc.endpoints.size() > kMaxPeerCandidates)
      return err("candidates: more than " + std::to_string(kMaxPeerCandidates) + " for a peer", EINVAL);
    for (const auto& e : pc.endpoints)
      if (!e.valid() || e.port == 0) return err("candidates: invalid address " + formatEndpoint(e), EINVAL);
  }
  std::lock_guard l(impl_->lifecycleMu);
  if (impl_->closed) return err("engine closed", EIO);
  Time t = impl_->now();
  Outbox out;
  {
    std::shared_lock cfg(impl_->configMu);
    for (const auto& pc : list) {
      auto it = impl_->peers.find(pc.peer);
      if (it == impl_->peers.end()) continue;
      std::vector<Endpoint> unique;
      for (const auto& e : pc.endpoints)
        if (!contains(unique, e)) unique.push_back(e);
      Peer& p = *it->second;
      std::lock_guard pl(p.mu);
      impl_->setCandidatesLocked(p, std::move(unique), t, out);
    }
  }
  impl_->flush(out);
  return {};
}

}  // namespace korvane::engine
