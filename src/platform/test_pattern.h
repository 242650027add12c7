// Test data that shows where it was cut or shuffled: n bytes of a xorshift sequence, never
// two equal runs, so a lost or repeated block fails a comparison. For tests; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::platform::testing {

inline std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace korvane::platform::testing
