// The tunnel driver: the one WireGuard engine of the process on its TUN device, brought to an
// InterfaceConfig by Apply (write the configuration file, make or reuse the engine, set its
// configuration - all of it on a new engine, only what changed on a running one - then the
// system's address, routes, inbound rule and NAT in a fixed order),
// closed by Teardown, and read by TunnelRunning and TunnelCounters. Each apply gives the engine
// every peer's registered endpoints as candidates, on which it seeks a peer without a session;
// each apply and, on every watch, each peer's handshakes are told in the program's log.
//
// Thread-safe: one mutex guards the engine record and is held through a whole bring-up,
// including every system command, so a status poll waits for a bring-up in progress. The watch
// has a mutex of its own, never held together with the first.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "wg/backend.h"
#include "wg/config.h"
#include "wg/peer_watch.h"
#include "wg/uapi.h"

namespace korvane::wg {

inline constexpr int kAdapterMTU = 1280;

// The engine record. The process has one (Apply and the functions below use it); tests make
// their own over a backend of their choosing.
class userspace {
 public:
  explicit userspace(Backend backend, ResolveFunc resolve = {});
  ~userspace();
  userspace(const userspace&) = delete;
  userspace& operator=(const userspace&) = delete;

  // Writes the configuration file (ConfPath, or <cache folder>/korvane/<adapter>.conf), then
  // applyUserspace. An engine failure reads "<cause>\n已写入配置: <path>". A failed apply closes
  // the engine and its adapter; a route the system refuses is logged and left out instead.
  Status Apply(const InterfaceConfig& cfg);
  Status applyUserspace(const InterfaceConfig& cfg);
  // Closes the engine when `name` is empty or names its adapter; never fails.
  void teardownUserspace(const std::string& name);
  bool userspaceRunning(const std::string& name);
  Traffic counters();
  // The engine's own UDP socket for STUN (EngineDevice::sendRaw); fails without an engine. The
  // handler is kept for every engine made later too.
  Status sendRaw(std::string_view to, std::span<const std::uint8_t> datagram);
  void setStunHandler(StunHandler handler);
  // The relay channel table, kept for every engine made later too; and a datagram that came
  // through a relay (EngineDevice::injectDatagram), dropped without an engine.
  Status setRelayChannels(std::vector<RelayChannel> channels);
  // The relays' hosts (EngineDevice::setRelayHosts), kept for every engine made later too.
  Status setRelayHosts(std::vector<std::string> hosts);
  void injectDatagram(std::span<const std::uint8_t> datagram, std::string_view from);
  // What the engine holds of each peer now, by hex key; empty without an engine.
  std::map<std::string, LivePeer> livePeers();
  // Reads the engine once and logs what changed in its peers' handshakes since the last watch
  // (PeerWatch). Does nothing without an engine.
  void watch();

  // The prefixes routed into the adapter by this engine (for tests).
  std::set<std::string> installedRoutes();

 private:
  void closeLocked();
  Status applyLocked(const InterfaceConfig& cfg);
  Status syncRoutesLocked(const std::string& name, const InterfaceConfig& cfg);
  // The candidates of each peer whose list changed since the engine was last given it.
  void giveCandidatesLocked(const EngineSettings& wanted);
  Time wallNow() const;

  const Backend backend_;
  const ResolveFunc resolve_;

  std::mutex mu_;
  // Guarded by mu_:
  std::string adapter_;  // empty when there is no engine
  std::shared_ptr<engine::TunDevice> tun_;
  std::unique_ptr<EngineDevice> engine_;
  std::optional<std::set<std::string>> routes_;
  // What this engine was last given by a set that it took; none for an engine that has taken
  // none yet, or when the last set was refused.
  std::optional<EngineSettings> applied_;
  bool running_ = false;
  StunHandler stunHandler_;
  std::vector<RelayChannel> relayChannels_;
  std::vector<std::string> relayHosts_;
  // Set from an engine thread when the device goes away under the engine.
  std::shared_ptr<std::atomic<bool>> gone_;
  // What the log calls each peer of the last apply, by hex key.
  std::map<std::string, std::string> names_;
  // What the engine was given as each peer's candidates, by hex key.
  std::map<std::string, std::vector<std::string>> candidatesGiven_;

  std::mutex watchMu_;
  // Guarded by watchMu_:
  PeerWatch watch_;

  // Runs watch() every backend_.watchEvery when that is set; stopped first on destruction.
  std::jthread watcher_;
};

// The configuration file's path when `ConfPath` is empty.
std::string defaultConfPath(const std::string& adapter);

// The process's tunnel.
Status Apply(const InterfaceConfig& cfg);
Status applyUserspace(const InterfaceConfig& cfg);
// Always succeeds.
Status Teardown(const std::string& name);
bool TunnelRunning(const std::string& name);
// Bytes received and sent, summed over all peers; zeros without an engine.
Traffic TunnelCounters();
// STUN through the tunnel's own UDP socket (userspace::sendRaw, userspace::setStunHandler).
Status TunnelSendRaw(std::string_view to, std::span<const std::uint8_t> datagram);
void SetTunnelStunHandler(StunHandler handler);
Status SetTunnelRelayChannels(std::vector<RelayChannel> channels);
Status SetTunnelRelayHosts(std::vector<std::string> hosts);
void TunnelInjectDatagram(std::span<const std::uint8_t> datagram, std::string_view from);
// Each peer's endpoint in use and last handshake, by hex key; empty without an engine.
std::map<std::string, LivePeer> TunnelPeers();

}  // namespace korvane::wg
