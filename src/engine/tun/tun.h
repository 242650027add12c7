// The engine's packet device: batches of IP packets in and out of the operating system (a
// Linux TUN device, later Wintun) or of a test's memory. read() is called by one thread at a
// time (the engine's readers take turns), while write() and close() may come from several
// threads; close() wakes a blocked read and is idempotent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::engine {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual std::string name() const = 0;
  virtual int mtu() const = 0;
  // Blocks until at least one packet is there, then reads up to bufs.size() packets without
  // blocking further; packet i lands at bufs[i].data() + offset and its length in sizes[i].
  // A packet larger than its buffer is dropped, never cut short. Fails once the device is
  // closed.
  virtual Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs,
                                   std::span<std::size_t> sizes, std::size_t offset) = 0;
  // Hands packets to the system; a packet the system refuses is dropped, as a network would.
  virtual Status write(std::span<const std::span<const std::uint8_t>> packets) = 0;
  virtual void close() = 0;
};

// A TUN device of the system with the given name and MTU (Linux: /dev/net/tun, IFF_NO_PI).
Result<std::shared_ptr<TunDevice>> createTun(std::string_view name, int mtu);

}  // namespace korvane::engine
