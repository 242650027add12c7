// This device's allocation on the mesh's TURN relay, over the tunnel's own UDP socket: the
// relayed address that peers which cannot reach it directly send to (registered last among
// its endpoints), permissions for every address its peers registered, and a channel for each
// peer that speaks through it, handed to the engine so that the answers go back the same way.
// A thread of its own drives the TURN client; what arrives from the relay is handed to it by
// the tunnel's STUN handler (queued, never handled on the engine's thread). Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "reach/turn_client.h"
#include "wg/backend.h"

namespace korvane::app {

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
  explicit RelayLink(Tunnel tunnel, reach::TurnOptions options = {});
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // The relay to use: a "turn:" URL over UDP with its credentials; anything else (no relay, no
  // credentials, another transport) gives the allocation back and leaves the link idle. The
  // same relay with renewed credentials keeps the allocation. Returns at once.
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
  // The peer addresses ("ip:port") this device answers through its channels.
  std::vector<std::string> channelPeers() const;
  // Gives the allocation back and stops (also done by the destructor).
  void stop();

 private:
  void run(std::stop_token stop);
  // With mu_ held: the TURN client's state into the engine and the published address.
  void publishLocked();

  const Tunnel tunnel_;
  const reach::TurnOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::string url_, username_, password_;
  std::string server_;  // "ip:port" of the relay
  std::optional<reach::TurnClient> client_;
  std::deque<std::vector<std::uint8_t>> inbox_;
  std::vector<reach::TransportAddress> peers_;
  bool peersChanged_ = false;
  std::string relayed_;
  std::vector<wg::RelayChannel> installed_;
  bool channelsDue_ = false;  // installed_ is not yet the engine's
  bool relayedDue_ = false;   // relayed_ changed since relayedChanged was last called
  // The TURN clients' datagrams and the server each is for, sent with the lock let go.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> outbox_;
  std::vector<std::pair<reach::TransportAddress, std::vector<std::uint8_t>>> toInject_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace korvane::app
