// This device's public UDP address for the tunnel, as a STUN server sees it: the host of the
// relay the control plane names (a "turn:" or "stun:" URL), asked from the tunnel's own UDP
// socket while the tunnel runs, so the answer is the NAT mapping WireGuard's datagrams use,
// and otherwise from a socket of its own on the listen port, which a NAT that keeps ports maps
// the same way. Thread-safe; probes run one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reach/binding.h"
#include "reach/server_url.h"

namespace korvane::app {

inline constexpr std::chrono::milliseconds kMappingProbeLimit{1500};

// A STUN or TURN server's address as "ip:port" ("[v6]:port"), its host name looked up with the
// system resolver (IPv4 first); "" when the host has no address.
std::string udpServerAddress(const reach::ServerUrl& url);

class PublicMapping {
 public:
  // Sends one datagram from the tunnel's socket; fails when there is no tunnel.
  using SendRaw = std::function<Status(std::string_view to, std::span<const std::uint8_t> datagram)>;
  explicit PublicMapping(SendRaw sendRaw);

  // A STUN message that arrived on the tunnel's socket (the tunnel's STUN handler).
  void received(std::span<const std::uint8_t> message, const std::string& from);

  // The mapping as "ip:port", or "" when there is no STUN server in `relayURL`, its host has
  // no address, or no answer comes within `limit`. `listenPort` is the tunnel's port.
  std::string probe(const std::string& relayURL, int listenPort, std::chrono::milliseconds limit = kMappingProbeLimit);

 private:
  std::string probeOwnSocket(const std::string& server, int listenPort, std::chrono::milliseconds limit);

  const SendRaw sendRaw_;
  std::mutex probeMu_;  // one probe at a time
  std::mutex mu_;
  std::condition_variable answered_;
  // Guarded by mu_: the transaction that waits for an answer through the tunnel, and its server.
  reach::BindingTransaction* waiting_ = nullptr;
  std::string server_;
};

}  // namespace korvane::app
