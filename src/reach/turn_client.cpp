#include "reach/turn_client.h"

#include <algorithm>

#include "reach/channel_data.h"
#include "reach/classify.h"

namespace korvane::reach {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kStaleNonceRetries = 3;
// Permissions live 300 s on the relay, channels 600 s; both are refreshed a minute early so
// that a lost refresh still has time for its retransmissions.
constexpr seconds kPermissionLifetime{300};
constexpr seconds kChannelLifetime{600};
constexpr seconds kRefreshMargin{60};
// A permission that falls due this soon joins the one being sent, so that refreshes travel together.
constexpr seconds kPermissionBatchWindow{30};
// A permission or channel the relay refused is asked for again after this long.
constexpr seconds kRefusedRetry{60};
// After an unbind the relay may hold the old binding for up to its lifetime, and then wants
// five more minutes before the number or the peer is bound anew.
constexpr seconds kRebindQuarantine{300};
constexpr seconds kUnbindHold{600};
// An allocation granted for less is refused: refreshing it would keep the relay busy for little.
constexpr seconds kShortestLifetime{10};

const char* kindName(int kind) {
  switch (kind) {
    case 0: return "allocate";
    case 1: return "refresh";
    case 2: return "release";
    case 3: return "permission";
    default: return "channel bind";
  }
}

std::string codeText(const StunMessage& m) {
  if (!m.errorCode) return "an error without a code";
  std::string t = std::to_string(m.errorCode->code);
  if (!m.errorCode->reason.empty()) t += " " + m.errorCode->reason;
  return t;
}

}  // namespace

TurnClient::TurnClient(Send send, TurnCredentials credentials, TurnOptions options)
    : send_(std::move(send)), credentials_(std::move(credentials)), options_(options) {
  options_.requests = options_.stream ? 1 : std::max(options_.requests, 1);
  options_.permissionsPerRequest = std::max<std::size_t>(options_.permissionsPerRequest, 1);
  backoff_ = options_.backoffMin;
}

TurnClient::IpKey TurnClient::ipKey(const TransportAddress& a) {
  IpKey k{};
  k[0] = a.ipv6 ? 6 : 4;
  std::copy(a.ip.begin(), a.ip.end(), k.begin() + 1);
  return k;
}

TurnClient::PeerKey TurnClient::peerKey(const TransportAddress& a) { return {ipKey(a), a.port}; }

void TurnClient::start(Clock::time_point now) {
  lastNow_ = std::max(lastNow_, now);
  if (state_ == TurnState::allocating || state_ == TurnState::allocated) return;
  disconnected_ = false;
  inFlight_.clear();
  backoff_ = options_.backoffMin;
  requestAllocation(now);
}

void TurnClient::requestAllocation(Clock::time_point now) {
  state_ = TurnState::allocating;
  Transaction t;
  t.kind = Kind::allocate;
  // Once the relay has named its realm and nonce they are used at once; a stale nonce costs
  // one 438 round.
  t.authenticated = auth_.has_value();
  begin(std::move(t), now);
}

Result<std::vector<std::uint8_t>> TurnClient::build(const Transaction& t, const TransactionId& id) const {
  const auto life = static_cast<std::uint32_t>(options_.lifetime.count());
  if (t.kind != Kind::allocate || t.authenticated) {
    if (!auth_) return err("TURN: no realm and nonce from the relay yet");
  }
  switch (t.kind) {
    case Kind::allocate: return allocateRequest(id, t.authenticated ? &*auth_ : nullptr, life);
    case Kind::refresh: return refreshRequest(id, *auth_, life);
    case Kind::release: return refreshRequest(id, *auth_, 0);
    case Kind::permission: return createPermissionRequest(id, *auth_, t.peers);
    case Kind::channelBind: return channelBindRequest(id, *auth_, t.channel, t.peers.front());
  }
  return err("TURN: unknown request");
}

void TurnClient::begin(Transaction t, Clock::time_point now) {
  const TransactionId id = newTransactionId();
  if (t.kind != Kind::allocate) t.authenticated = true;
  auto request = build(t, id);
  if (!request) {
    // Only values the relay sent (an over-long nonce or realm) can make a request unbuildable:
    // it counts as the relay's failure to be answered.
    t.sendError = request.error().message();
    timedOut(std::move(t), now);
    return;
  }
  t.request = std::move(*request);
  if (auth_) t.key = auth_->key;
  t.start = now;
  t.interval = options_.rto;
  auto total = milliseconds(0);
  auto step = options_.rto;
  for (int i = 1; i < options_.requests; ++i, step *= 2) total += step;
  t.end = now + (options_.stream ? options_.limit : std::min(total + options_.rto * options_.lastWait, options_.limit));
  transmit(t);
  t.nextSend = now + t.interval;
  inFlight_[id] = std::move(t);
}

void TurnClient::transmit(Transaction& t) {
  ++t.sent;
  if (auto s = send_(t.request); !s) t.sendError = s.error().message();
}

void TurnClient::poll(Clock::time_point now) {
  lastNow_ = std::max(lastNow_, now);
  std::vector<Transaction> expired;
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    Transaction& t = it->second;
    while (t.sent < options_.requests && t.nextSend <= now && t.nextSend < t.end) {
      transmit(t);
      t.interval *= 2;
      t.nextSend += t.interval;
    }
    if (now >= t.end) {
      expired.push_back(std::move(t));
      it = inFlight_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : expired) timedOut(std::move(t), now);
  schedule(now);
}

void TurnClient::schedule(Clock::time_point now) {
  if (state_ == TurnState::failed && now >= retryAt_) requestAllocation(now);
  if (state_ != TurnState::allocated) return;
  if (now >= expires_) {
    allocationLost(now);
    return;
  }
  const bool refreshing = std::any_of(inFlight_.begin(), inFlight_.end(),
                                      [](const auto& e) { return e.second.kind == Kind::refresh; });
  if (!refreshing && now >= refreshAt_) {
    Transaction t;
    t.kind = Kind::refresh;
    begin(std::move(t), now);
  }

  // Permissions: every usable IP that is due, with those soon due, in as few requests as fit.
  const bool anyDue = std::any_of(permissions_.begin(), permissions_.end(), [&](const auto& e) {
    return !e.second.inFlight && e.second.refreshAt <= now && peerUsable(peerIps_.at(e.first));
  });
  if (anyDue) {
    std::vector<TransportAddress> batch;
    const auto flush = [&] {
      if (batch.empty()) return;
      Transaction t;
      t.kind = Kind::permission;
      t.peers = std::move(batch);
      batch.clear();
      begin(std::move(t), now);
    };
    for (auto& [key, p] : permissions_) {
      const auto& address = peerIps_.at(key);
      if (p.inFlight || p.refreshAt > now + kPermissionBatchWindow || !peerUsable(address)) continue;
      if (p.refused) {
        if (p.refreshAt > now) continue;
        p.inFlight = true;
        Transaction t;
        t.kind = Kind::permission;
        t.peers = {address};
        begin(std::move(t), now);
        continue;
      }
      p.inFlight = true;
      batch.push_back(address);
      if (batch.size() == options_.permissionsPerRequest) flush();
    }
    flush();
  }

  for (auto& [key, c] : channels_) {
    if (c.bound && now >= c.expires) {
      c.bound = false;
      changed_ = true;
    }
    const auto& peer = byNumber_.at(c.number);
    if (c.inFlight || c.refreshAt > now || !peerUsable(peer)) continue;
    c.inFlight = true;
    Transaction t;
    t.kind = Kind::channelBind;
    t.channel = c.number;
    t.peers = {peer};
    begin(std::move(t), now);
  }
}

bool TurnClient::peerUsable(const TransportAddress& a) const {
  // A relayed address of one family reaches peers of that family only.
  return relayed_ && relayed_->ipv6 == a.ipv6;
}

bool TurnClient::receive(std::span<const std::uint8_t> datagram, Clock::time_point now) {
  lastNow_ = std::max(lastNow_, now);
  const DatagramKind kind = classifyDatagram(datagram);
  if (kind == DatagramKind::channelData) {
    auto framed = parseChannelData(datagram, options_.stream);
    if (!framed) {
      ++dropped_;
      return false;
    }
    if (auto it = byNumber_.find(framed->channel); it != byNumber_.end()) {
      deliver(it->second, framed->data);
      return true;
    }
    // A channel just unbound may still carry what the peer sent before it heard.
    if (auto it = retired_.find(framed->channel); it != retired_.end()) {
      deliver(it->second.peer, framed->data);
      return true;
    }
    ++dropped_;
    return false;
  }
  if (kind != DatagramKind::stun) return false;
  auto m = decodeStun(datagram);
  if (!m) {
    ++dropped_;
    return false;
  }
  if (m->method == method::data && m->cls == StunClass::indication) {
    if (m->xorPeerAddresses.empty() || !m->data) {
      ++dropped_;
      return false;
    }
    deliver(m->xorPeerAddresses.front(), *m->data);
    return true;
  }
  if (!m->isResponse()) return false;
  auto it = inFlight_.find(m->transactionId);
  if (it == inFlight_.end()) return false;  // a late answer to a retransmission: already done
  const Transaction& t = it->second;
  static constexpr std::uint16_t kMethods[] = {method::allocate, method::refresh, method::refresh,
                                               method::createPermission, method::channelBind};
  bool genuine = m->method == kMethods[static_cast<int>(t.kind)];
  // An answer to a request with credentials proves itself with them; a 401 or 438 cannot (it
  // says the credentials are what is wrong) and is taken on its transaction id.
  if (genuine && t.authenticated) {
    if (m->cls == StunClass::success || m->hasIntegrity) genuine = bool(verifyIntegrity(*m, t.key));
  }
  if (!genuine) {
    ++dropped_;
    return false;
  }
  Transaction done = std::move(it->second);
  inFlight_.erase(it);
  answered(std::move(done), *m, now);
  schedule(now);
  return true;
}

void TurnClient::answered(Transaction t, const StunMessage& m, Clock::time_point now) {
  const int code = m.cls == StunClass::error && m.errorCode ? m.errorCode->code : 0;
  if (code == 438 && m.nonce && auth_ && t.staleNonces < kStaleNonceRetries) {
    auth_->nonce = *m.nonce;
    if (m.realm && *m.realm != auth_->realm) {
      auth_->realm = *m.realm;
      auth_->key = longTermKey(credentials_.username, auth_->realm, credentials_.password);
    }
    ++t.staleNonces;
    t.sent = 0;
    t.sendError.reset();
    begin(std::move(t), now);
    return;
  }
  const bool ok = m.cls == StunClass::success && m.unknownRequired.empty();
  std::string why;
  if (!ok) {
    why = m.cls == StunClass::success ? "the answer carries attributes this client does not know"
                                      : "refused by the relay: " + codeText(m);
  }

  switch (t.kind) {
    case Kind::allocate:
      if (code == 401 && !t.authenticated && m.realm && m.nonce) {
        auth_ = TurnAuth{credentials_.username, *m.realm, *m.nonce,
                         longTermKey(credentials_.username, *m.realm, credentials_.password)};
        Transaction next;
        next.kind = Kind::allocate;
        next.authenticated = true;
        begin(std::move(next), now);
        return;
      }
      if (code == 437 && t.authenticated && !clearedStale_) {
        // An allocation from an earlier run on this same socket address (a restart with a
        // fixed port) still holds; with the same credentials it can be given back first.
        clearedStale_ = true;
        Transaction clear;
        clear.kind = Kind::release;
        clear.clearsStale = true;
        begin(std::move(clear), now);
        return;
      }
      if (ok && !m.xorRelayedAddress) why = "the answer carries no relayed address";
      if (ok && m.lifetime && seconds(*m.lifetime) < kShortestLifetime) {
        why = "the relay grants only " + std::to_string(*m.lifetime) + " s";
      }
      if (code == 401) why += " (the relay does not take these credentials)";
      if (!why.empty()) {
        allocationFailed(code, m.errorCode ? m.errorCode->reason : "", "TURN allocate: " + why, now);
        return;
      }
      allocated(m, now);
      return;
    case Kind::refresh:
      if (code == 437) {
        allocationLost(now);
      } else if (!why.empty()) {
        // The allocation still holds until it expires; the refresh is tried again before then.
        failure_ = TurnFailure{code, m.errorCode ? m.errorCode->reason : "", "TURN refresh: " + why};
        refreshAt_ = std::min(now + options_.backoffMin, expires_);
      } else {
        holdFor(m.lifetime, now);
        failure_.reset();
      }
      return;
    case Kind::release:
      released(t, now);
      return;
    case Kind::permission:
    case Kind::channelBind:
      if (code == 437) {
        allocationLost(now);
      } else if (t.kind == Kind::permission) {
        permissionsDone(t, ok, now);
      } else {
        channelDone(t, ok, now);
      }
      return;
  }
}

void TurnClient::released(const Transaction& t, Clock::time_point now) {
  if (t.clearsStale) {
    requestAllocation(now);
  } else {
    state_ = TurnState::idle;
  }
}

void TurnClient::holdFor(std::optional<std::uint32_t> granted, Clock::time_point now) {
  lifetime_ = granted ? seconds(*granted) : options_.lifetime;
  expires_ = now + lifetime_;
  refreshAt_ = now + std::chrono::duration_cast<milliseconds>(lifetime_ * options_.refreshShare);
}

void TurnClient::timedOut(Transaction t, Clock::time_point now) {
  std::string text = std::string("TURN ") + kindName(static_cast<int>(t.kind)) + ": no answer from the relay";
  if (t.sent > 0) {
    const auto ms = std::chrono::duration_cast<milliseconds>(now - t.start).count();
    text += " to " + std::to_string(t.sent) + (t.sent == 1 ? " request" : " requests") + " in " +
            std::to_string(ms) + " ms";
  }
  if (t.sendError) text += " (sending failed: " + *t.sendError + ")";
  switch (t.kind) {
    case Kind::allocate:
      allocationFailed(0, "", std::move(text), now);
      return;
    case Kind::refresh:
      // Tried again at once; the allocation's expiry ends the attempts.
      failure_ = TurnFailure{0, "", std::move(text)};
      refreshAt_ = now;
      return;
    case Kind::release:
      released(t, now);
      return;
    case Kind::permission:
      permissionsDone(t, false, now, options_.backoffMin);
      return;
    case Kind::channelBind:
      channelDone(t, false, now, options_.backoffMin);
      return;
  }
}

void TurnClient::allocated(const StunMessage& m, Clock::time_point now) {
  state_ = TurnState::allocated;
  clearedStale_ = false;
  failure_.reset();
  backoff_ = options_.backoffMin;
  if (relayed_ != m.xorRelayedAddress || mapped_ != m.xorMappedAddress) changed_ = true;
  relayed_ = m.xorRelayedAddress;
  mapped_ = m.xorMappedAddress;
  holdFor(m.lifetime, now);
  // A new allocation holds no permission and no channel yet.
  for (auto& [key, p] : permissions_) p = Permission{};
  for (auto& [key, c] : channels_) c = Channel{c.number};
}

void TurnClient::resetAllocation() {
  std::erase_if(inFlight_, [](const auto& e) { return e.second.kind != Kind::allocate; });
  if (relayed_ || mapped_) changed_ = true;
  relayed_.reset();
  mapped_.reset();
  lifetime_ = seconds(0);
  for (auto& [key, p] : permissions_) p = Permission{};
  for (auto& [key, c] : channels_) {
    if (c.bound) changed_ = true;
    c = Channel{c.number};
  }
  // The relay forgot the old allocation's bindings with it.
  retired_.clear();
}

void TurnClient::allocationLost(Clock::time_point now) {
  resetAllocation();
  requestAllocation(now);
}

void TurnClient::allocationFailed(int code, std::string reason, std::string message, Clock::time_point now) {
  resetAllocation();
  inFlight_.clear();
  state_ = TurnState::failed;
  clearedStale_ = false;
  failure_ = TurnFailure{code, std::move(reason), std::move(message)};
  retryAt_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, options_.backoffMax);
  // The next attempt asks for the realm and nonce afresh: the relay may have changed them.
  auth_.reset();
}

void TurnClient::permissionsDone(const Transaction& t, bool ok, Clock::time_point now, milliseconds retry) {
  if (!ok && retry == milliseconds(0) && t.peers.size() > 1) {
    // One refused IP must not keep the others out: each is asked for alone.
    for (const auto& peer : t.peers) {
      if (!permissions_.contains(ipKey(peer))) continue;
      Transaction single;
      single.kind = Kind::permission;
      single.peers = {peer};
      begin(std::move(single), now);
    }
    return;
  }
  for (const auto& peer : t.peers) {
    auto it = permissions_.find(ipKey(peer));
    if (it == permissions_.end()) continue;  // dropped from the list meanwhile
    Permission& p = it->second;
    p.inFlight = false;
    if (ok) {
      p.refused = false;
      p.expires = now + kPermissionLifetime;
      p.refreshAt = p.expires - kRefreshMargin;
    } else {
      if (retry == milliseconds(0)) p.refused = true;
      p.refreshAt = now + (retry == milliseconds(0) ? milliseconds(kRefusedRetry) : retry);
    }
  }
}

void TurnClient::channelDone(const Transaction& t, bool ok, Clock::time_point now, milliseconds retry) {
  auto it = channels_.find(peerKey(t.peers.front()));
  if (it == channels_.end() || it->second.number != t.channel) return;  // unbound meanwhile
  Channel& c = it->second;
  c.inFlight = false;
  if (ok) {
    if (!c.bound) changed_ = true;
    c.bound = true;
    c.expires = now + kChannelLifetime;
    c.refreshAt = c.expires - kRefreshMargin;
  } else {
    // A bound channel keeps working until it expires; the refresh is tried again before then.
    c.refreshAt = now + (retry == milliseconds(0) ? milliseconds(kRefusedRetry) : retry);
  }
}

void TurnClient::deliver(const TransportAddress& peer, std::span<const std::uint8_t> data) {
  if (onData_) onData_(peer, data);
}

TurnClient::Clock::time_point TurnClient::deadline() const {
  auto at = Clock::time_point::max();
  for (const auto& [id, t] : inFlight_) at = std::min(at, t.sent < options_.requests ? std::min(t.nextSend, t.end) : t.end);
  if (state_ == TurnState::failed) at = std::min(at, retryAt_);
  if (state_ != TurnState::allocated) return at;
  at = std::min(at, expires_);
  const bool refreshing = std::any_of(inFlight_.begin(), inFlight_.end(),
                                      [](const auto& e) { return e.second.kind == Kind::refresh; });
  if (!refreshing) at = std::min(at, refreshAt_);
  for (const auto& [key, p] : permissions_) {
    if (!p.inFlight && peerUsable(peerIps_.at(key))) at = std::min(at, p.refreshAt);
  }
  for (const auto& [key, c] : channels_) {
    if (!c.inFlight && peerUsable(byNumber_.at(c.number))) at = std::min(at, c.refreshAt);
    if (c.bound) at = std::min(at, c.expires);
  }
  return at;
}

void TurnClient::setCredentials(TurnCredentials credentials) {
  credentials_ = std::move(credentials);
  if (auth_) {
    auth_->username = credentials_.username;
    auth_->key = longTermKey(auth_->username, auth_->realm, credentials_.password);
  }
  // New credentials are the likely cure for a refusal: no need to wait out the backoff.
  if (state_ == TurnState::failed && !disconnected_) retryAt_ = std::min(retryAt_, lastNow_);
  if (state_ == TurnState::allocated && failure_) refreshAt_ = std::min(refreshAt_, lastNow_);
}

void TurnClient::setPeers(std::vector<TransportAddress> peers, Clock::time_point now) {
  std::map<IpKey, TransportAddress> wanted;
  for (auto& p : peers) wanted.try_emplace(ipKey(p), p);
  std::erase_if(permissions_, [&](const auto& e) { return !wanted.contains(e.first); });
  for (const auto& [key, address] : wanted) permissions_.try_emplace(key);
  peerIps_ = std::move(wanted);
  schedule(now);
}

Result<std::uint16_t> TurnClient::bind(const TransportAddress& peer, Clock::time_point now) {
  const PeerKey key = peerKey(peer);
  if (auto it = channels_.find(key); it != channels_.end()) return it->second.number;
  std::optional<std::uint16_t> number;
  // The peer's own old number may come back at once: binding it anew only refreshes it.
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (it->second.peer == peer) {
      number = it->first;
      retired_.erase(it);
      break;
    }
  }
  for (std::uint32_t n = kFirstChannel; !number && n <= kLastChannel; ++n) {
    const auto candidate = static_cast<std::uint16_t>(n);
    if (byNumber_.contains(candidate)) continue;
    if (auto r = retired_.find(candidate); r != retired_.end()) {
      if (r->second.until > now) continue;
      retired_.erase(r);
    }
    number = candidate;
  }
  if (!number) return err("TURN: every channel number is in use or waiting to be reused");
  channels_[key] = Channel{*number};
  byNumber_[*number] = peer;
  schedule(now);
  return *number;
}

void TurnClient::unbind(const TransportAddress& peer, Clock::time_point now) {
  auto it = channels_.find(peerKey(peer));
  if (it == channels_.end()) return;
  const Channel& c = it->second;
  if (c.bound) changed_ = true;
  // A bind still on its way may yet take effect on the relay for a whole lifetime.
  const auto lapse = c.inFlight || !c.bound ? now + kChannelLifetime : c.expires;
  retired_[c.number] = Retired{peer, std::max(now + kUnbindHold, lapse + kRebindQuarantine)};
  byNumber_.erase(c.number);
  channels_.erase(it);
}

void TurnClient::release(Clock::time_point now) {
  const bool held = state_ == TurnState::allocated && auth_;
  resetAllocation();
  inFlight_.clear();
  state_ = TurnState::idle;
  failure_.reset();
  if (!held) return;
  state_ = TurnState::releasing;
  Transaction t;
  t.kind = Kind::release;
  t.authenticated = true;
  begin(std::move(t), now);
}

void TurnClient::transportLost(const std::string& why, Clock::time_point now) {
  lastNow_ = std::max(lastNow_, now);
  if (state_ == TurnState::idle) return;
  const bool releasing = state_ == TurnState::releasing;
  resetAllocation();
  inFlight_.clear();
  clearedStale_ = false;
  if (releasing) {
    state_ = TurnState::idle;  // given back all the same: the relay drops it with the connection
    return;
  }
  state_ = TurnState::failed;
  failure_ = TurnFailure{0, "", "TURN: " + why};
  // The next attempt is the owner's, on the next connection.
  disconnected_ = true;
  retryAt_ = Clock::time_point::max();
}

std::vector<TurnChannel> TurnClient::channels() const {
  std::vector<TurnChannel> out;
  for (const auto& [number, peer] : byNumber_) {
    if (channels_.at(peerKey(peer)).bound) out.push_back({number, peer});
  }
  return out;
}

}  // namespace korvane::reach
