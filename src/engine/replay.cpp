/*
 * Remembers which counters were accepted in a ring of 64-bit words, cleared ahead as the highest
 * counter advances.
 */
#include "engine/replay.h"

#include <algorithm>

#include "engine/messages.h"

namespace korvane::engine {

bool ReplayWindow::check(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  std::uint64_t word = counter >> 6;
  if (counter > greatest_) {
    std::uint64_t current = greatest_ >> 6;
    // Capped at one full ring: a jump from 1 to 1000000 crosses 15625 words, but clearing 128
    // empties everything.
    std::uint64_t top = std::min<std::uint64_t>(word - current, kWords);
    for (std::uint64_t i = 1; i <= top; ++i) bits_[(current + i) & (kWords - 1)] = 0;
    greatest_ = counter;
  } else if (greatest_ - counter >= kWindowSize) {
    return false;
  }
  std::uint64_t& w = bits_[word & (kWords - 1)];
  std::uint64_t bit = 1ull << (counter & 63);
  if (w & bit) return false;
  w |= bit;
  return true;
}

}  // namespace korvane::engine
