// This device's allocation on the mesh's TURN relay: the relayed address that peers which
// cannot reach it directly send to (registered last among its endpoints), permissions for every
// address its peers registered, and a channel for each peer that speaks through it, handed to
// the engine so that the answers go back the same way.
//
// The relay is reached over the tunnel's own UDP socket first. When UDP to it gets no answer
// (a network that lets only TCP out), or when its URL asks for TCP, the link holds one TCP
// connection to it instead and carries the same messages framed on the stream. The engine
// knows relays only as UDP addresses it sends ChannelData to, so over TCP its channels name a
// loopback port of the link, which passes what the engine sends there on to the connection;
// what the relay sends back is handed to the engine as datagrams of the peer.
//
// A thread of its own drives the TURN client; what arrives from the relay is handed to it by
// the tunnel's STUN handler or the connection's reader (queued, never handled on the engine's
// thread). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "reach/relay_stream.h"
#include "reach/turn_client.h"
#include "wg/backend.h"

namespace korvane::app {

class LoopbackRelayPort;

struct RelayLinkOptions {
  reach::TurnOptions turn;
  reach::RelayStreamOptions stream;
  // UDP is given up for TCP once this many Allocate requests went out without any answer from
  // the relay and the time for the last one's answer has passed.
  int udpRequestsBeforeTcp = 3;
};

class RelayLink {
 public:
  // What the link needs of the tunnel.
  struct Tunnel {
    std::function<Status(std::string_view to, std::span<const std::uint8_t> datagram)> sendRaw;
    std::function<Status(std::vector<wg::RelayChannel> channels)> setChannels;
    std::function<void(std::span<const std::uint8_t> datagram, std::string_view from)> inject;
    // The relayed address came, changed or went: peers should hear of it soon. May be empty.
    std::function<void()> relayedChanged;
  };
  explicit RelayLink(Tunnel tunnel, RelayLinkOptions options = {});
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // The relay to use: a "turn:" URL with its credentials (over UDP, falling back to TCP, or
  // over TCP alone with "?transport=tcp"); anything else (no relay, no credentials, TLS) gives
  // the allocation back and leaves the link idle. The same relay with renewed credentials keeps
  // the allocation. Returns at once.
  void configure(const std::string& relayURL, const std::string& username, const std::string& password);
  // The addresses peers registered: they may send to this device through the relay.
  void setPeers(const std::vector<std::string>& endpoints);
  // A datagram that arrived on the tunnel's socket from `from` (the STUN handler): taken when
  // it comes from the relay, copied and handled on the link's thread.
  void received(std::span<const std::uint8_t> datagram, const std::string& from);
  // The relayed address ("ip:port") while the allocation holds, else "".
  std::string relayedAddress() const;
  // The relay server's address ("ip:port") when one is configured, else "".
  std::string server() const;
  // How the relay is reached: "udp" or "tcp" while one is configured, else "".
  std::string transport() const;
  // The peer addresses ("ip:port") this device answers through its channels.
  std::vector<std::string> channelPeers() const;
  // Gives the allocation back and stops (also done by the destructor).
  void stop();

 private:
  enum class Carrier { udp, tcp };
  using Clock = reach::TurnClient::Clock;
  using Outbox = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

  void run(std::stop_token stop);
  // With mu_ held: the TURN client's state into the engine and the published address.
  void publishLocked();
  // With mu_ held: a new TURN client over `carrier` to server_; over TCP a connection and the
  // engine's loopback port with it. What it replaces is moved to `retired` to be let go with
  // the lock released (their threads call into the link).
  void startLocked(Carrier carrier, Clock::time_point now, std::vector<std::shared_ptr<void>>& retired);
  void dropCarrierLocked(std::vector<std::shared_ptr<void>>& retired);
  // Over TCP, every peer address on the relay's own host (another device's relayed address)
  // gets a channel: nothing may go to the relay by UDP, so not even a first datagram to such a
  // peer can leave any other way.
  void bindRelayedPeersLocked(Clock::time_point now);
  // The connection's events, from its thread; `generation` tells a replaced one's from the current's.
  void streamFrame(std::uint64_t generation, std::span<const std::uint8_t> frame);
  void streamEvent(std::uint64_t generation, std::optional<Error> lost);
  // What the engine sent to the loopback port.
  void fromEngine(std::span<const std::uint8_t> datagram, const std::string& from);
  void flush(Outbox out, const std::shared_ptr<reach::RelayStream>& stream);

  const Tunnel tunnel_;
  const RelayLinkOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::string url_, username_, password_;
  std::string server_;  // "ip:port" of the relay
  Carrier carrier_ = Carrier::udp;
  bool tcpOnly_ = false;          // the URL asks for TCP
  bool heardOverUdp_ = false;     // the relay answered on UDP since the client started
  Clock::time_point udpGiveUp_{};
  std::optional<reach::TurnClient> client_;
  std::shared_ptr<reach::RelayStream> stream_;
  std::uint64_t streamGeneration_ = 0;
  bool streamConnected_ = false;  // a connection is up that the client has not started on
  bool streamLost_ = false;       // a connection went: the loss is not yet published
  std::shared_ptr<LoopbackRelayPort> port_;
  std::string portToken_;          // sent from the engine's socket to the port, to learn its address
  std::string engineAddress_;      // where the engine's datagrams to the port come from
  Clock::time_point nextProbe_{};
  std::map<std::uint16_t, std::string> tcpChannels_;  // bound channel -> peer, over TCP
  std::deque<std::vector<std::uint8_t>> inbox_;
  std::vector<reach::TransportAddress> peers_;
  std::vector<reach::TransportAddress> relayedPeers_;  // bound by bindRelayedPeersLocked
  bool peersChanged_ = false;
  std::string relayed_;
  std::vector<wg::RelayChannel> installed_;
  bool channelsDue_ = false;  // installed_ is not yet the engine's
  bool relayedDue_ = false;   // relayed_ changed since relayedChanged was last called
  // The TURN client's messages and where each goes ("" for the connection), sent with the lock let go.
  Outbox outbox_;
  std::vector<std::pair<reach::TransportAddress, std::vector<std::uint8_t>>> toInject_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace korvane::app
