// Standard base64 (with padding) and hexadecimal, strict on decode.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane {

std::string base64Encode(std::span<const std::uint8_t> data);
// Refuses missing padding, characters outside the alphabet and non-zero trailing bits.
Result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

std::string hexEncode(std::span<const std::uint8_t> data);
// Accepts upper and lower case; refuses odd lengths and other characters.
Result<std::vector<std::uint8_t>> hexDecode(std::string_view text);
// The value of one hexadecimal digit (either case), or -1.
int hexValue(char c) noexcept;

// Equal texts of equal length, in a time that depends on the length only, not on where they
// first differ: for secrets compared with what a caller sends.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace korvane
