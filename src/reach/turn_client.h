// A TURN client: one allocation on a relay, kept alive, with permissions for the peers that
// may reach this device through it and channels that carry their datagrams. Like the Binding
// transaction it owns no socket and no clock: the owner hands it a send function (one datagram
// to the relay over UDP, or one frame on a TCP connection to it), feeds it every STUN message
// and ChannelData that arrives from the relay, and calls poll() by the deadline() it names, so
// the same allocation logic runs over either transport. Not thread-safe: one owner drives it,
// and the callbacks run inside receive() and poll() (they must not call back into the client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "reach/stun.h"
#include "reach/transport_address.h"

namespace korvane::reach {

// TURN REST credentials as the control plane hands them out ("expiry:device-id" and the
// base64 HMAC of it); replaced with setCredentials when renewed ones arrive.
struct TurnCredentials {
  std::string username;
  std::string password;
};

struct TurnOptions {
  // Each request's retransmissions: RTO doubling, `requests` sent in all, then `lastWait` RTOs
  // of waiting, and never longer than `limit` for one transaction.
  std::chrono::milliseconds rto{500};
  int requests = 7;
  int lastWait = 16;
  std::chrono::milliseconds limit{39'500};
  // Asked for in Allocate and Refresh; the relay's answer decides.
  std::chrono::seconds lifetime{600};
  // The allocation is refreshed once this share of its lifetime has passed.
  double refreshShare = 0.8;
  // A failed allocation is tried again after `backoffMin`, doubling up to `backoffMax`.
  std::chrono::milliseconds backoffMin{5'000};
  std::chrono::milliseconds backoffMax{300'000};
  // Addresses per CreatePermission request (kept well under a datagram's usual room).
  std::size_t permissionsPerRequest = 32;
  // The relay is reached over a stream (TCP): nothing is lost on the way, so each request is
  // written once and waited for up to `limit`; ChannelData comes padded to four bytes. The
  // allocation lives only as long as the connection (see transportLost).
  bool stream = false;
};

enum class TurnState {
  idle,        // not started, or released
  allocating,  // an Allocate is on its way
  allocated,   // the relayed address is usable
  failed,      // the last attempt failed; another follows at retryAt()
  releasing,   // the Refresh of lifetime 0 is on its way
};

// Why the last attempt to allocate, or to refresh the allocation held, failed: the relay's
// error code and reason (code 0: no answer, or a failure on this side). `message` is the whole
// text for a log or the panel; it never carries the password. Cleared by the next success.
struct TurnFailure {
  int code = 0;
  std::string reason;
  std::string message;
};

struct TurnChannel {
  std::uint16_t channel = 0;
  TransportAddress peer;
  friend bool operator==(const TurnChannel&, const TurnChannel&) = default;
};

class TurnClient {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one datagram to the relay. A failure counts as a lost datagram: the schedule goes on.
  using Send = std::function<Status(std::span<const std::uint8_t>)>;
  // A peer's datagram that came through the relay: from a Data indication or a bound channel.
  using OnData = std::function<void(const TransportAddress& peer, std::span<const std::uint8_t> data)>;

  TurnClient(Send send, TurnCredentials credentials, TurnOptions options = {});

  // Allocates (first without credentials, to learn the realm and nonce). Again after release().
  void start(Clock::time_point now);
  // Sends what is due by `now`: retransmissions, refreshes, retries.
  void poll(Clock::time_point now);
  // Offers one datagram that came from the relay's address (STUN or ChannelData; the owner
  // sorts by sender, as a Data indication names its peer itself). True when it was the client's:
  // an answer to one of its requests, a Data indication, or ChannelData on a channel it bound
  // (the last two go to the OnData callback). Anything else, a garbled or forged answer
  // included, is dropped as if lost and false is returned.
  bool receive(std::span<const std::uint8_t> datagram, Clock::time_point now);
  // When poll() needs calling next (possibly already past: poll at once);
  // Clock::time_point::max() when nothing is pending.
  Clock::time_point deadline() const;

  // Renewed credentials: used from the next request on. A failed allocation is retried at once.
  void setCredentials(TurnCredentials credentials);
  // The peers that may send to us through the relay (every endpoint they registered; only the
  // IPs count). IPs no longer listed are not refreshed and lapse on the relay.
  void setPeers(std::vector<TransportAddress> peers, Clock::time_point now);
  // Binds a channel for `peer` (or returns the one it has). The channel shows in channels()
  // once the relay has confirmed it. Fails only when every channel number is taken.
  Result<std::uint16_t> bind(const TransportAddress& peer, Clock::time_point now);
  // Stops refreshing `peer`'s channel; its number is not given to another peer for ten minutes
  // and until the relay's binding has surely lapsed.
  void unbind(const TransportAddress& peer, Clock::time_point now);
  // Gives the allocation back (a Refresh of lifetime 0); idle once answered or timed out.
  void release(Clock::time_point now);
  // The connection to the relay broke (stream transport): the relay dropped the allocation
  // with it, and requests on their way will never be answered. The client fails with `why`
  // and waits for start() once the owner has a new connection.
  void transportLost(const std::string& why, Clock::time_point now);

  void onData(OnData callback) { onData_ = std::move(callback); }

  TurnState state() const { return state_; }
  const std::optional<TurnFailure>& failure() const { return failure_; }
  // When a failed allocation is tried again (meaningful in state failed).
  Clock::time_point retryAt() const { return retryAt_; }
  // The relayed address peers send to, and this device's public mapping as the relay sees it.
  const std::optional<TransportAddress>& relayedAddress() const { return relayed_; }
  const std::optional<TransportAddress>& mappedAddress() const { return mapped_; }
  std::chrono::seconds lifetime() const { return lifetime_; }
  // The channels the relay has confirmed and still holds, by channel number.
  std::vector<TurnChannel> channels() const;
  // True once since the relayed address or the channel list last changed; reading clears it.
  bool takeChanged() {
    const bool c = changed_;
    changed_ = false;
    return c;
  }
  // Datagrams offered that looked like the client's but could not be read or failed the check.
  int dropped() const { return dropped_; }

 private:
  enum class Kind { allocate, refresh, release, permission, channelBind };
  struct Transaction {
    Kind kind = Kind::allocate;
    bool authenticated = false;
    std::vector<std::uint8_t> request;
    std::array<std::uint8_t, 16> key{};   // what the answer's integrity is checked with
    std::vector<TransportAddress> peers;  // permission: the IPs asked for; channelBind: the peer
    std::uint16_t channel = 0;
    int sent = 0;
    int staleNonces = 0;
    bool clearsStale = false;  // release: gives back an old allocation before allocating anew
    std::optional<std::string> sendError;
    std::chrono::milliseconds interval{};
    Clock::time_point start{};
    Clock::time_point nextSend{};
    Clock::time_point end{};
  };
  struct Permission {
    Clock::time_point refreshAt{};  // the epoch: not yet installed on this allocation
    Clock::time_point expires{};
    bool inFlight = false;
    bool refused = false;  // asked for alone until the relay takes it
  };
  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;  // confirmed by the relay on this allocation
    bool inFlight = false;
    Clock::time_point refreshAt{};
    Clock::time_point expires{};
  };
  struct Retired {
    TransportAddress peer;
    Clock::time_point until{};
  };
  using IpKey = std::array<std::uint8_t, 17>;
  using PeerKey = std::pair<IpKey, std::uint16_t>;

  static IpKey ipKey(const TransportAddress& a);
  static PeerKey peerKey(const TransportAddress& a);
  Result<std::vector<std::uint8_t>> build(const Transaction& t, const TransactionId& id) const;
  void begin(Transaction t, Clock::time_point now);
  void transmit(Transaction& t);
  void answered(Transaction t, const StunMessage& m, Clock::time_point now);
  void timedOut(Transaction t, Clock::time_point now);
  void schedule(Clock::time_point now);
  void requestAllocation(Clock::time_point now);
  void allocated(const StunMessage& m, Clock::time_point now);
  void resetAllocation();
  // The allocation holds for what the relay granted (or what was asked), refreshed before then.
  void holdFor(std::optional<std::uint32_t> granted, Clock::time_point now);
  void released(const Transaction& t, Clock::time_point now);
  void allocationLost(Clock::time_point now);
  void allocationFailed(int code, std::string reason, std::string message, Clock::time_point now);
  // `retry` zero: the relay refused; otherwise no answer came and it is asked again after `retry`.
  void permissionsDone(const Transaction& t, bool ok, Clock::time_point now,
                       std::chrono::milliseconds retry = std::chrono::milliseconds(0));
  void channelDone(const Transaction& t, bool ok, Clock::time_point now,
                   std::chrono::milliseconds retry = std::chrono::milliseconds(0));
  void deliver(const TransportAddress& peer, std::span<const std::uint8_t> data);
  bool peerUsable(const TransportAddress& a) const;

  Send send_;
  TurnCredentials credentials_;
  TurnOptions options_;
  OnData onData_;

  TurnState state_ = TurnState::idle;
  std::optional<TurnFailure> failure_;
  std::optional<TurnAuth> auth_;  // once the relay named its realm and nonce
  std::optional<TransportAddress> relayed_;
  std::optional<TransportAddress> mapped_;
  std::chrono::seconds lifetime_{0};
  Clock::time_point refreshAt_{};
  Clock::time_point expires_{};
  Clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_{};
  bool changed_ = false;
  bool clearedStale_ = false;  // this attempt has already given back an old allocation
  bool disconnected_ = false;  // transportLost: waiting for start() on a new connection
  int dropped_ = 0;
  Clock::time_point lastNow_{};  // the latest time the owner gave, for calls that take none

  std::map<TransactionId, Transaction> inFlight_;
  std::map<IpKey, Permission> permissions_;  // the IPs the owner wants permitted
  std::map<IpKey, TransportAddress> peerIps_;  // one address of each, for the requests
  // Channels by peer (bound or on their way) and the peer of each number.
  std::map<PeerKey, Channel> channels_;
  std::map<std::uint16_t, TransportAddress> byNumber_;
  std::map<std::uint16_t, Retired> retired_;  // unbound channel numbers, kept from reuse
};

}  // namespace korvane::reach
