// The user-space WireGuard engine: moves packets between a TUN device and UDP, configured
// through the "set" and "get" texts of the WireGuard configuration protocol.
// Thread-safe: every public operation may be called from any thread; packet processing runs
// on the engine's own threads (one reading the TUN device, one per UDP socket, one for timers).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

  // Handles one datagram as if it had arrived from `source` on the UDP binding (fuzzing).
  void receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& source);

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::engine
