// A TUN device in memory for tests: the test injects packets that the engine then reads,
// and takes the packets that the engine writes. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/tun/tun.h"

namespace korvane::engine {

class MemoryTun : public TunDevice {
 public:
  explicit MemoryTun(std::string name = "mem0", int mtu = 1280) : name_(std::move(name)), mtu_(mtu) {}
  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }
  Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override;
  Status write(std::span<const std::span<const std::uint8_t>> packets) override;
  void close() override;

  // As if the system routed `packet` into the tunnel.
  void inject(std::vector<std::uint8_t> packet);
  // The next packet the engine wrote, waiting up to `timeout` for it.
  std::optional<std::vector<std::uint8_t>> takeWritten(std::chrono::milliseconds timeout);
  bool closed() const;

 private:
  std::string name_;
  int mtu_;
  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> toEngine_;
  std::deque<std::vector<std::uint8_t>> fromEngine_;
  bool closed_ = false;
};

}  // namespace korvane::engine
