// The engine's inside: the state one Engine owns (peers with their keypairs, the index table,
// the binding, the timers) and the operations on it, each room in its own file: peers.cpp
// (keypairs and the index table), handshake.cpp, opening.cpp (seeking a peer on its
// candidates), send.cpp, receive.cpp, timers.cpp, config.cpp ("set" and "get"), demux.cpp (what
// shares the socket), and engine.cpp (the device: threads, up, down, close).
// Not a public header; thread-safety is per field, by the locks named below.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/allowed_ips.h"
#include "engine/cookie.h"
#include "engine/engine.h"
#include "engine/messages.h"
#include "engine/noise.h"
#include "engine/processors.h"
#include "engine/rate_limiter.h"
#include "engine/replay.h"
#include "engine/uapi.h"

namespace korvane::engine {

inline constexpr std::size_t kTunBatch = 128;
inline constexpr std::size_t kTailRoom = 32;  // padding and the tag
// The largest packet a TUN device hands over (with offloads the MTU may go that high).
inline constexpr std::size_t kMaxPacketSize = 65535;
// One read slot: the header, the largest packet, the tail room, rounded up to whole pages.
inline constexpr std::size_t kBufferSize = (kTransportHeaderSize + kMaxPacketSize + kTailRoom + 4095) & ~std::size_t(4095);
// The largest UDP payload over IPv4; a sealed packet must fit in one datagram.
inline constexpr std::size_t kMaxDatagramSize = 65535 - 20 - 8;

// Several workers share one stage of the data path (reading the TUN device, or one socket of
// the binding) yet its packets must leave in the order they came: a worker takes a ticket
// with its batch, does the costly part (crypto, lookups) beside the others, and waits for
// its turn only to hand the batch on. Thread-safe.
class BatchOrder {
 public:
  // Held while taking a batch, so tickets follow the order of the batches.
  std::mutex takeMu;
  std::uint64_t takeTicketLocked() { return next_++; }
  void waitTurn(std::uint64_t ticket);
  // Ends the turn; only after waitTurn() of one's own ticket, even for a batch that is
  // dropped, or a later ticket would go first.
  void pass();

 private:
  std::uint64_t next_ = 0;  // guarded by takeMu
  std::atomic<std::uint64_t> turn_{0};
  std::mutex turnMu_;
  std::condition_variable turnCv_;
};

// Workers per stage: dataPathWorkers() (engine/processors.h). A lone packet is carried all
// the way by the one worker that took it (no hand-off, so no extra wake-up on its path).

// The system's monotonic clock as a Time (its epoch is arbitrary).
Time steadyNow();

// Up to a third of a second, added to timers so that peers do not act in lockstep.
Duration jitter();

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
  Keypair() { live.fetch_add(1, std::memory_order_relaxed); }
  ~Keypair() {
    keys.clear();
    live.fetch_sub(1, std::memory_order_relaxed);
  }
  // Keypairs in the whole process, so tests can see that none outlives its session.
  static inline std::atomic<int> live{0};
};

struct Peer : std::enable_shared_from_this<Peer> {
  Key publicKey{};
  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> txBytes{0};
  // Its prefixes in the order they were given, so "get" lists them as they came and removing
  // the peer touches only its own. Guarded by the device's lifecycleMu.
  std::vector<Prefix> allowedIps;

  // Guarded by mu.
  std::mutex mu;
  // Taken out of the configuration: a packet path still holding an older snapshot may find
  // it, and must neither start a session with it nor answer for it.
  bool removed = false;
  Key presharedKey{};
  Endpoint endpoint;
  std::uint16_t keepaliveInterval = 0;
  Handshake handshake;
  CookieGenerator cookies;
  Timestamp lastTimestamp{};
  Time lastInitiationConsumed = kZeroTime;
  Time lastSentHandshake = kZeroTime;
  Time lastHandshake = kZeroTime;      // wall time
  Time lastTimestampSent = kZeroTime;  // wall time; kept across resets: the peer remembers it
  std::shared_ptr<Keypair> previous, current, next;
  std::deque<std::vector<std::uint8_t>> staged;
  Time retransmitAt = kZeroTime;
  Time sendKeepaliveAt = kZeroTime;
  Time newHandshakeAt = kZeroTime;
  Time zeroKeysAt = kZeroTime;
  Time persistentKeepaliveAt = kZeroTime;
  int handshakeAttempts = 0;
  // Seeking the peer on several addresses (opening.cpp).
  std::vector<Endpoint> candidates;
  // The initiation under way while it is being sent to the candidates, with its sender index:
  // it stands only while the handshake it began does.
  std::vector<std::uint8_t> opening;
  std::uint32_t openingIndex = 0;
  std::deque<Endpoint> openingDue;  // still to get it, first first
  Time openingAt = kZeroTime;
  Time initiationWindow = kZeroTime;  // the second in which initiationsSent are counted
  int initiationsSent = 0;
  // When a message that proves the path both ways (transport data, a response) last came
  // from the endpoint: a relayed source does not take the place of a direct one so proved.
  Time endpointProvedAt = kZeroTime;
  Time probeAt = kZeroTime;  // the next offer of a handshake on direct candidates
  // The last response this side sent, kept a moment: one that left before the relay bound a
  // channel to its destination went straight to a NAT that drops it, and goes again through
  // the channel once there is one.
  std::vector<std::uint8_t> lastResponse;
  Endpoint lastResponseTo;
  Time lastResponseAt = kZeroTime;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
};

// Our identity, wiped when the last holder lets go.
struct Identity : StaticIdentity {
  Identity() = default;
  explicit Identity(const StaticIdentity& s) : StaticIdentity(s) {}
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() { secureZero(privateKey.data(), privateKey.size()); }
};

// What the packet path reads of the configuration: replaced whole by a change, never changed
// in place, so sending and receiving go on with the version they hold while "set" works.
struct DataView {
  AllowedIps<std::shared_ptr<Peer>>::Snapshot allowed;
  std::shared_ptr<const Identity> identity = std::make_shared<Identity>();  // never null
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const {
    std::uint64_t h = 1469598103934665603ull ^ e.address.family;
    for (std::size_t i = 0; i < e.address.size(); ++i) h = (h ^ e.address.bytes[i]) * 1099511628211ull;
    return std::size_t((h ^ e.port) * 1099511628211ull);
  }
};

// The owner's channel table as the packet path reads it: replaced whole, never changed in
// place, like the DataView.
struct RelayTable {
  struct Route {
    Endpoint relay;
    std::uint16_t channel = 0;
  };
  struct ChannelKey {
    Endpoint relay;
    std::uint16_t channel = 0;
    bool operator==(const ChannelKey&) const = default;
  };
  struct ChannelKeyHash {
    std::size_t operator()(const ChannelKey& k) const { return EndpointHash{}(k.relay) * 31 + k.channel; }
  };
  std::unordered_map<Endpoint, Route, EndpointHash> byPeer;
  std::unordered_map<ChannelKey, Endpoint, ChannelKeyHash> byChannel;  // to the peer address

  // The table for `channels`, or why it cannot be one.
  static Result<std::shared_ptr<const RelayTable>> make(const std::vector<RelayChannel>& channels);
};

// What tells a relayed address from a direct one: a peer address on one of the owner's
// channels, or any address on a relay's host (another device's allocation there).
struct RelaySight {
  std::shared_ptr<const RelayTable> table;                // null: no channels
  std::shared_ptr<const std::vector<IpAddress>> hosts;   // null: none known
  bool relayed(const Endpoint& e) const;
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

// A handshake message waiting for the handshake thread, copied out of the receive buffer.
struct QueuedHandshake {
  std::array<std::uint8_t, kInitiationSize> bytes;
  std::size_t size;
  Endpoint source;
};

// Left uninitialised so the pages of an idle engine stay unmapped; a slot's pages past the
// sizes actually read are never touched.
struct PacketBuffers {
  std::unique_ptr<std::uint8_t[]> storage{new std::uint8_t[kTunBatch * kBufferSize]};
  std::uint8_t* at(std::size_t i) { return storage.get() + i * kBufferSize; }
};

struct Engine::Impl {
  Impl(std::shared_ptr<TunDevice> t, EngineOptions o) : tun(std::move(t)), options(std::move(o)) {
    if (!options.bind) options.bind = openUdpBind;
    if (!options.log) options.log = errorLogger("t-saly ");
    if (!options.clock) options.clock = steadyNow;
    if (!options.wallClock) options.wallClock = systemNow;
    mtu = std::size_t(tun->mtu());
  }

  std::shared_ptr<TunDevice> tun;
  EngineOptions options;
  std::size_t mtu;

  // Lock order: lifecycleMu, then configMu, then a Peer's mu, then indexMu; viewMu, reachMu,
  // cookieMu and loadMu are leaves. The send and receive paths take none of the first two:
  // they read a DataView, and a set holds configMu exclusively only to change the peer map,
  // in one short step that costs what changed, and to replace the identity.

  // Serialises up, down, set, get and close.
  std::mutex lifecycleMu;
  // Guarded by lifecycleMu.
  bool closed = false;
  std::shared_ptr<const Identity> identity = std::make_shared<Identity>();
  std::uint16_t listenPort = 0;
  std::uint32_t fwmark = 0;
  AllowedIps<std::shared_ptr<Peer>> allowed;  // the working table; readers see its snapshots
  std::vector<std::shared_ptr<const DataView>> retiredViews;  // freed here, not on a packet path

  // Handshakes and timers find peers here (shared); written with lifecycleMu held too, so a
  // holder of lifecycleMu reads it without configMu.
  std::shared_mutex configMu;
  std::map<Key, std::shared_ptr<Peer>> peers;  // guarded by configMu
  std::atomic<bool> isUp{false};

  // Held only to copy or replace the pointer.
  std::mutex viewMu;
  std::shared_ptr<const DataView> view = std::make_shared<DataView>();  // guarded by viewMu

  // What shares the socket with WireGuard: held only to copy or replace a pointer.
  std::mutex reachMu;
  std::shared_ptr<const StunHandler> stunHandler;  // guarded by reachMu; null: none
  std::shared_ptr<const RelayTable> relays;        // guarded by reachMu; null: no channels
  std::shared_ptr<const std::vector<IpAddress>> relayHosts;  // guarded by reachMu; null: none
  // Whether `relays` is set, so that a send to no relay costs one load and no lock.
  std::atomic<bool> relaying{false};
  std::atomic<std::uint64_t> stunReceived{0};
  std::atomic<std::uint64_t> relayedReceived{0};
  std::atomic<std::uint64_t> droppedUnknown{0};
  std::atomic<std::uint64_t> droppedChannelData{0};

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
  std::condition_variable timerCv;
  std::uint64_t timerGeneration = 0;  // guarded by timerMu
  std::atomic<std::int64_t> nextWake{INT64_MAX};

  // Handshake messages wait here for their own thread, so a flood of them (each costs
  // Curve25519 work) never delays transport data; when it is full, new ones are dropped.
  static constexpr std::size_t kMaxQueuedHandshakes = 4096;
  std::mutex handshakeMu;
  std::condition_variable handshakeCv;
  // Guarded by handshakeMu. Messages that carry a mac2 (a sender answering our cookie, as
  // a real peer does under load) wait apart and go first, so a flood of new ones does not
  // crowd them out.
  std::deque<QueuedHandshake> handshakeQueue;
  std::deque<QueuedHandshake> handshakeQueueWithCookie;
  std::jthread handshakeThread;

  std::atomic<bool> tunClosing{false};
  std::atomic<bool> tunFailed{false};  // the first worker to see the device fail reports it
  // Packets too large to seal into one datagram, dropped whole.
  std::atomic<std::uint64_t> droppedTooLarge{0};
  BatchOrder tunOrder;
  std::vector<std::jthread> tunThreads;
  std::jthread timerThread;

  Time now() const { return options.clock(); }
  Time wallNow() const { return options.wallClock(); }

  // ---- the device (engine.cpp; lifecycleMu held) ----

  std::shared_ptr<Bind> currentBind();
  void startReceiversLocked(std::shared_ptr<Bind> b);
  void stopReceiversLocked();
  Status upLocked();
  void downLocked();
  void closeAll();

  // ---- keypairs and the index table (peers.cpp) ----

  std::uint32_t registerIndex(const std::shared_ptr<Peer>& peer);
  void setIndexKeypair(std::uint32_t idx, std::shared_ptr<Keypair> kp);
  void unregisterIndex(std::uint32_t idx);
  std::optional<IndexEntry> lookupIndex(std::uint32_t idx);
  // A keypair for freshly derived keys (wiped from `keys`), named in the index table.
  std::shared_ptr<Keypair> installKeypair(SessionKeys& keys, Time t, bool initiator, std::uint32_t localIndex,
                                          std::uint32_t remoteIndex);
  // Takes the keypair out of the index table; its keys are wiped when the last user lets go.
  void dropKeypair(std::shared_ptr<Keypair>& kp);
  void clearHandshakeLocked(Peer& p);
  // Forgets every session key of the peer; the keys are wiped as the keypairs die.
  void zeroKeysLocked(Peer& p);
  void resetPeerLocked(Peer& p);

  std::shared_ptr<const DataView> currentView();
  // Makes the working table and identity what the packet path reads (lifecycleMu held).
  void publishViewLocked();

  // ---- handshakes (handshake.cpp; where Locked, the Peer's mu held). Messages that arrive
  // are handled with configMu shared (the peer map); the identity comes from the view. ----

  void sendInitiationLocked(Peer& p, bool retry, Time t, Outbox& out);
  // A fresh initiation in `msg` (the handshake state and index taken), or false.
  bool makeInitiationLocked(Peer& p, Time t, std::vector<std::uint8_t>& msg);

  // ---- seeking a peer on its candidates (opening.cpp; the Peer's mu held) ----

  // Whether initiations go to every candidate: no session, or the last one went unanswered.
  bool seekingLocked(Peer& p, Time t);
  // One more initiation within the peer's budget for this second.
  bool takeInitiationBudgetLocked(Peer& p, Time t);
  // After `msg` went to the endpoint: the candidates get it too, one after another.
  void beginOpeningLocked(Peer& p, const std::vector<std::uint8_t>& msg, Time t);
  void sendOpeningLocked(Peer& p, Time t, Outbox& out);
  void setCandidatesLocked(Peer& p, std::vector<Endpoint> endpoints, Time t, Outbox& out);
  // The relay table the packet path holds now, and the relay hosts.
  RelaySight currentSight();
  // Where a peer's authenticated message came from becomes its endpoint, unless it is relayed
  // and the endpoint is a direct one proved lately. `proved`: the message shows the peer
  // takes answers there (transport data, a response), not only that it can send from there.
  void roamLocked(Peer& p, const Endpoint& src, Time t, bool proved);
  void armProbeLocked(Peer& p, Time t, const RelaySight& sight);
  // A peer whose endpoint a new channel table or host list makes relayed starts being offered
  // direct paths, and a response sent just before a channel to its destination came goes again
  // through it.
  void relaysChanged(const RelayTable* before);
  void probeDirectLocked(Peer& p, Time t, Outbox& out);
  bool underLoad(Time t);
  // mac1 first (cheap, keyed to us), then under load a valid mac2 or a cookie reply.
  bool admitHandshake(const std::uint8_t* msg, std::size_t mac1Offset, std::uint32_t senderIndex,
                      const Endpoint& src, Time t, Outbox& out);
  void handleInitiation(const std::uint8_t* msg, const Endpoint& src, Time t, Outbox& out);
  void handleResponse(const std::uint8_t* msg, const Endpoint& src, Time t, Outbox& out);
  void handleCookieReply(const std::uint8_t* msg, Time t);
  void queueHandshake(const ReceivedDatagram& d);
  // Initiations and responses (configMu shared).
  void handleHandshake(std::uint8_t* msg, std::size_t size, const Endpoint& src, Time t, Outbox& out);
  void handshakeLoop(std::stop_token stop);

  // ---- the send path (send.cpp; reads a DataView; where Locked, the Peer's mu held) ----

  // Sends the outbox, datagrams to a relayed peer wrapped for its relay.
  void flush(Outbox& out);
  std::shared_ptr<Keypair> sendingKeypairLocked(Peer& p, Time t);
  void keepKeyFreshSendingLocked(Peer& p, const Keypair& kp, Time t, Outbox& out);
  // Encrypts the plaintext at buf + 16 (with tail room) in place; returns the message size.
  std::size_t seal(Keypair& kp, std::uint64_t counter, std::uint8_t* buf, std::size_t len);
  void sendStagedLocked(Peer& p, Time t, Outbox& out);
  void sendKeepaliveLocked(Peer& p, Time t, Outbox& out);
  void stageLocked(Peer& p, const std::uint8_t* data, std::size_t len);
  void tunLoop();

  // ---- the receive path (receive.cpp; reads a DataView, takes configMu only for a
  // handshake handled at once) ----

  // Decrypts in place; returns the inner packet to write to the TUN device, if any.
  std::span<const std::uint8_t> handleTransport(const DataView& v, std::uint8_t* msg, std::size_t size,
                                                const Endpoint& src, Time t, Outbox& out);
  void receiveLoop(std::shared_ptr<Bind> b, std::size_t which, std::shared_ptr<BatchOrder> order);
  // A WireGuard message of a known type and size is handled and true returned; anything else
  // is left alone.
  bool openWireGuard(const DataView& v, ReceivedDatagram& d, std::vector<std::span<const std::uint8_t>>& toTun,
                     Outbox& out, bool queueHandshakes, Time t);
  // Handshake messages go to the handshake thread when `queueHandshakes`, else are handled
  // at once (a datagram fed in directly).
  void handleDatagrams(std::span<ReceivedDatagram> dgrams, std::vector<std::span<const std::uint8_t>>& toTun,
                       Outbox& out, bool queueHandshakes);
  // The part of handleDatagrams before anything is written: fills toTun and out.
  void openDatagrams(std::span<ReceivedDatagram> dgrams, std::vector<std::span<const std::uint8_t>>& toTun,
                     Outbox& out, bool queueHandshakes);

  // ---- what shares the socket (demux.cpp): STUN, ChannelData, relayed sends ----

  // The owner's handler and channel table, fetched once for a batch that needs them.
  struct ReachSnapshot {
    bool fetched = false;
    std::shared_ptr<const StunHandler> stun;
    std::shared_ptr<const RelayTable> relays;
  };
  // A datagram openWireGuard left alone: STUN to the handler, ChannelData from a relay
  // unwrapped and opened as WireGuard, anything else dropped and counted.
  void openOther(const DataView& v, ReceivedDatagram& d, std::vector<std::span<const std::uint8_t>>& toTun,
                 Outbox& out, bool queueHandshakes, Time t, ReachSnapshot& reach);
  void wrapForRelays(Outbox& out);

  // ---- timers (timers.cpp; the Peer's mu held where they take a Peer; a run of them takes
  // configMu shared for the peer map) ----

  void arm(Time& field, Time when);
  void timersDataSent(Peer& p, Time t);
  void timersDataReceived(Peer& p, Time t);
  void timersAnySent(Peer& p) { p.sendKeepaliveAt = kZeroTime; }
  void timersAnyReceived(Peer& p) { p.newHandshakeAt = kZeroTime; }
  void timersTraversal(Peer& p, Time t);
  void timersHandshakeComplete(Peer& p);
  void timersSessionDerived(Peer& p, Time t) { arm(p.zeroKeysAt, t + 3 * kRejectAfterTime); }
  void runTimersNow();
  void timerLoop(std::stop_token stop);

  // ---- configuration (config.cpp; lifecycleMu held) ----

  // Resets the peer, marks it removed and takes its prefixes out of the working table; the
  // caller takes it out of the peer map.
  void retirePeerLocked(Peer& p);
  void insertAllowedLocked(const Prefix& prefix, const std::shared_ptr<Peer>& p);
  void clearAllowedLocked(Peer& p);
  void applyLocked(const ConfigChange& c, Outbox& out);
  Status setLocked(const ConfigChange& change);
  std::string getTextLocked();
};

}  // namespace korvane::engine
