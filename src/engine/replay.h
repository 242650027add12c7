// The sliding replay window for transport counters. Not thread-safe: the keypair that owns
// one guards it with its own lock.
#pragma once

#include <array>
#include <cstdint>

namespace korvane::engine {

class ReplayWindow {
 public:
  // 8,192 bits of history, of which the word being filled is not yet all usable: the window
  // other implementations use, wide enough for reordering across paths.
  static constexpr std::uint64_t kWords = 128;
  static constexpr std::uint64_t kWindowSize = kWords * 64 - 64;
  static_assert(kWindowSize == 8128);

  // Accepts `counter` once: false for a duplicate, one too far behind the highest seen, or
  // one at or beyond the reject-after-messages limit.
  bool check(std::uint64_t counter);
  void reset() { *this = ReplayWindow(); }

 private:
  std::uint64_t greatest_ = 0;
  std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace korvane::engine
