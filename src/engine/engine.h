// The user-space WireGuard engine: moves packets between a TUN device and UDP, configured
// through the "set" and "get" texts of the WireGuard configuration protocol.
// Thread-safe: every public operation may be called from any thread; packet processing runs
// on the engine's own threads (one reading the TUN device, one per UDP socket, one for timers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "engine/bind/bind.h"
#include "engine/tun/tun.h"
#include "engine/uapi.h"

namespace korvane::engine {

using Logger = std::function<void(std::string_view)>;

// Error lines to the program's log, each beginning with `prefix` ("t-saly ").
Logger errorLogger(std::string prefix);

struct EngineOptions {
  BindFactory bind;  // empty: the system's UDP sockets
  Logger log;        // empty: errorLogger("t-saly ")
  // Monotonic time for every timer and key age (empty: the system's steady clock). Tests
  // pass clocks they move.
  Clock clock;
  // Wall time, used only for the handshake's timestamp and "last handshake" in "get" (empty:
  // the system clock). Stepping it back or forward changes no timer.
  Clock wallClock;
  // Called once from the engine's thread when the TUN device fails or disappears (not when
  // the engine closes it).
  std::function<void()> onDeviceGone;
};

// A TURN channel that carries one peer's datagrams through a relay.
struct RelayChannel {
  Endpoint relay;              // the TURN server: ChannelData goes there and must come from there
  std::uint16_t channel = 0;   // 0x4000-0x4FFF, bound on the server by the owner
  Endpoint peer;               // the peer's relayed transport address: the endpoint it is known by
  bool operator==(const RelayChannel&) const = default;
};

// The addresses one peer registered, in its order (the relayed one last), where a peer without
// a session is sought.
struct PeerCandidates {
  Key peer{};
  std::vector<Endpoint> endpoints;
};
inline constexpr std::size_t kMaxPeerCandidates = 8;
inline constexpr std::size_t kMaxRelayHosts = 8;

// Called for each STUN message that arrives on the engine's socket, with its sender.
using StunHandler = std::function<void(std::span<const std::uint8_t> message, const Endpoint& from)>;

// What arrived on the socket beside WireGuard, since the engine was made.
struct DatagramCounts {
  std::uint64_t stun = 0;                // STUN messages (handed to the handler, if one is set)
  std::uint64_t relayed = 0;             // WireGuard datagrams unwrapped from ChannelData
  std::uint64_t droppedUnknown = 0;      // neither WireGuard (a known type of its size), STUN nor ChannelData
  std::uint64_t droppedChannelData = 0;  // ChannelData on no known channel of the relay it came from
};

class Engine {
 public:
  static std::unique_ptr<Engine> create(std::shared_ptr<TunDevice> tun, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens the UDP binding on the configured port and starts moving packets.
  Status up();
  // Closes the binding and forgets every session; the configuration stays.
  Status down();
  // Applies a "set" text (the lines after "set=1"). On error nothing is applied and the
  // error's code() is the errno value to answer with.
  Status set(std::string_view text);
  // Applies a change parsed already (a long text parsed line by line with SetParser); the
  // same rules as set().
  Status apply(const ConfigChange& change);
  // The "get" text, ending with "errno=0\n".
  Result<std::string> get();
  // Stops everything and closes the TUN device. Idempotent.
  void close();

  // Runs the timers that are due by the clock now (tests move their clock, then call this).
  void runTimers();
  // Makes handshakes answer with cookie replies as if under load (tests, and a bench switch).
  void forceUnderLoad(bool on);

  // Packets from the TUN device dropped because no UDP datagram could carry them.
  std::uint64_t droppedTooLarge() const;

  // STUN and TURN share the WireGuard socket so that both see the NAT mapping WireGuard
  // traffic uses.
  //
  // The handler runs on a receiving thread, in line with the WireGuard datagrams behind it:
  // it must be quick (copy the message and hand it on), and must not call up, down, set,
  // apply, get or close, which wait for those threads. sendRaw and setRelayChannels are
  // fine. An empty handler drops STUN messages. A call already under way may end after this
  // returns; down() and close() wait for every one.
  void setStunHandler(StunHandler handler);
  // Sends `datagram` as it is from the engine's own socket (a STUN or TURN request), never
  // wrapped for a relay. Fails when the engine is down, for an invalid destination or size,
  // and when the system refuses the datagram.
  Status sendRaw(const Endpoint& to, std::span<const std::uint8_t> datagram);
  // Replaces the whole channel table. WireGuard datagrams to a channel's peer address leave
  // as ChannelData to its relay; ChannelData from a relay on one of its channels is handled
  // as WireGuard from the channel's peer address, so handshakes, roaming and endpoints work
  // as for any address. On error (a channel number outside 0x4000-0x4FFF, an invalid
  // address, a peer address on two channels or that is itself a relay, a channel of a relay
  // given twice) nothing changes. Kept across down() and up(). A handshake response sent to a
  // peer address a moment before its channel came goes again through the channel.
  Status setRelayChannels(std::vector<RelayChannel> channels);
  DatagramCounts datagramCounts() const;

  // Where each listed peer may be reached besides its endpoint. WireGuard keeps one endpoint
  // per peer and learns another only from a peer that reached it; so while a peer has no
  // session (or its last initiation went unanswered), every initiation goes to each of its
  // candidates too, a little apart and at most a few a second, and whichever address answers
  // first becomes its endpoint, as roaming sets it. A peer whose endpoint is relayed (a peer
  // address answered through a channel of the table, or one on a relay host) is offered a
  // handshake on its direct candidates every few seconds, and a direct address that proved
  // itself is not given up for a relayed one while it keeps answering. A list replaces the
  // peer's last one; peers not listed keep theirs, unknown keys are skipped.
  // Refused whole (EINVAL) for an invalid address or more than kMaxPeerCandidates for a peer.
  Status setCandidates(const std::vector<PeerCandidates>& candidates);
  // The hosts of the relays peers may be reached through. A peer address on one of them is
  // another device's relayed address: relayed to this side too, though no channel of this
  // side carries it, so a peer there is offered its direct candidates and a proved direct
  // endpoint is kept against it, as for a peer answered through a channel. Replaces the last
  // list; kept across down() and up(). Refused whole (EINVAL) for an invalid address or more
  // than kMaxRelayHosts.
  Status setRelayHosts(std::vector<IpAddress> hosts);

  // Handles one datagram as if it had arrived from `source` on the UDP binding (fuzzing).
  void receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& source);

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::engine
