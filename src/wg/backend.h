// What the tunnel driver needs from the system it runs on, chosen by the build: the packet
// device (Linux TUN, Wintun on Windows), the WireGuard engine over it, a step that must come
// first (Windows: the Wintun library, checked and loaded), and the network settings (ip and
// nft on Linux, netsh, route and powershell on Windows). Tests hand the driver their own.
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
#include "engine/tun/tun.h"
#include "wg/network_settings.h"

namespace korvane::wg {

// Called for each STUN message that arrives on the tunnel's UDP socket, with its sender as
// "ip:port" ("[v6]:port"), on an engine thread: it must be quick and must not call back into
// the driver.
using StunHandler = std::function<void(std::span<const std::uint8_t> message, const std::string& from)>;

// A TURN channel that carries one peer's datagrams: ChannelData on `channel` to and from the
// relay server `relay`, for the peer known at `peer` (both "ip:port").
struct RelayChannel {
  std::string relay;
  std::uint16_t channel = 0;
  std::string peer;
  bool operator==(const RelayChannel&) const = default;
};

// One running WireGuard engine, configured with the "set" and "get" texts. Thread-safe.
class EngineDevice {
 public:
  virtual ~EngineDevice() = default;
  virtual Status up() = 0;
  virtual Status set(std::string_view text) = 0;
  virtual Result<std::string> get() = 0;
  // Stops the engine and closes its device; idempotent.
  virtual void close() = 0;
  // The engine's own UDP socket, shared with STUN so that what it learns is the NAT mapping
  // WireGuard's datagrams use: one datagram to "ip:port" from the listen port, and the
  // handler for what comes back. An engine without the socket refuses and ignores them.
  virtual Status sendRaw(std::string_view to, std::span<const std::uint8_t> datagram);
  virtual void setStunHandler(StunHandler handler);
  // Where each listed peer may be reached besides its endpoint ("ip:port", in the peer's order):
  // while a peer has no session the engine seeks it on all of them at once. An engine without
  // the means ignores them.
  struct PeerCandidates {
    std::string keyHex;
    std::vector<std::string> endpoints;
  };
  virtual Status setCandidates(const std::vector<PeerCandidates>& candidates);
  // Peers reached through a TURN relay's channels (the engine's whole channel table, replaced).
  virtual Status setRelayChannels(const std::vector<RelayChannel>& channels);
  // The relays' hosts ("ip", or "ip:port" of the server): a peer address there is relayed, for
  // the engine to try the peer's direct addresses and to keep one that answers. An engine
  // without the means ignores them.
  virtual Status setRelayHosts(const std::vector<std::string>& hosts);
  // A WireGuard datagram that reached this device some other way than its socket (a relay's
  // Data indication), handled as if it had come from `from` ("ip:port").
  virtual void injectDatagram(std::span<const std::uint8_t> datagram, std::string_view from);
};

using TunFactory = std::function<Result<std::shared_ptr<engine::TunDevice>>(const std::string& name, int mtu)>;
// `onGone` runs once, from an engine thread, when the device fails or disappears under it.
using EngineFactory = std::function<Result<std::unique_ptr<EngineDevice>>(std::shared_ptr<engine::TunDevice> tun,
                                                                          std::function<void()> onGone)>;

inline constexpr const char* kTunFailureWintun = "创建虚拟网卡失败。首次连接需要管理员权限，以便安装内置的 Wintun 驱动: ";

struct Backend {
  std::function<Status()> prepare;  // may be empty
  TunFactory createTun;
  // Put before the cause when the device cannot be made, naming the remedy on this system.
  std::string tunFailure = kTunFailureWintun;
  EngineFactory createEngine;
  std::shared_ptr<NetworkSettings> settings;
  // The wall time the engine's handshake times are read against (empty: the system clock).
  Clock wallClock;
  // How often the driver tells the log about its peers' handshakes, on a task of its own (zero:
  // never by itself; a test calls watch()).
  Duration watchEvery{};
};

// This system's backend (src/wg/<os>/system_backend.cpp).
Backend systemBackend();

// The engine of this build over the system's TUN device; when the build carries no engine
// for this system, both fail with a text that says so.
TunFactory engineTunFactory();
// `clock` and `wallClock` are the engine's timers' time and its wall time (empty: the system's);
// tests pass clocks they move.
EngineFactory engineFactory(Clock clock = {}, Clock wallClock = {});

}  // namespace korvane::wg
