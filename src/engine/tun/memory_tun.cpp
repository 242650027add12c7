/*
 * Passes packets between a test and the engine through two queues under one mutex: inject feeds
 * read, and write feeds takeWritten. Both directions share a condition variable, so changes wake
 * all waiters and each checks its own condition again. After close, read and write fail even if
 * packets are still queued, while takeWritten still hands out what was written before.
 */
#include "engine/tun/memory_tun.h"

#include <algorithm>
#include <cstring>

namespace korvane::engine {

Result<std::size_t> MemoryTun::read(std::span<std::span<std::uint8_t>> bufs,
                                    std::span<std::size_t> sizes, std::size_t offset) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !toEngine_.empty(); });
  if (closed_) return err("tun device closed");
  std::size_t n = 0;
  while (n < bufs.size() && !toEngine_.empty()) {
    auto& p = toEngine_.front();
    // A packet too large for its buffer is dropped whole, so a call can return 0 packets.
    if (p.size() <= bufs[n].size() - offset) {
      std::memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n++] = p.size();
    }
    toEngine_.pop_front();
  }
  return n;
}

Status MemoryTun::write(std::span<const std::span<const std::uint8_t>> packets) {
  std::lock_guard lock(mu_);
  if (closed_) return err("tun device closed");
  for (auto p : packets) fromEngine_.emplace_back(p.begin(), p.end());
  cv_.notify_all();
  return {};
}

void MemoryTun::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool MemoryTun::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void MemoryTun::inject(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  toEngine_.push_back(std::move(packet));
  cv_.notify_all();
}

std::optional<std::vector<std::uint8_t>> MemoryTun::takeWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !fromEngine_.empty(); })) return std::nullopt;
  auto p = std::move(fromEngine_.front());
  fromEngine_.pop_front();
  return p;
}

}  // namespace korvane::engine
