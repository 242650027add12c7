/*
 * Converts IP addresses between text and bytes in network order, high byte of each IPv6 group
 * first. The parsers consume the whole input or return nullopt, and parseIPv6 hands a dotted tail
 * to parseIPv4. The formatters accept any byte values, so they cannot fail. Nothing is shared
 * between calls.
 */
#include "base/ip_text.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"

namespace korvane {

std::optional<Ipv4Bytes> parseIPv4(std::string_view s) {
  Ipv4Bytes ip{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading up to four digits lets the check below refuse "1234" while value stays too small to
    // overflow.
    while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && s.front() == '0') return std::nullopt;
    ip[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return ip;
}

std::optional<Ipv6Bytes> parseIPv6(std::string_view s) {
  Ipv6Bytes ip{};
  std::size_t filled = 0;  // bytes written so far
  int ellipsis = -1;       // byte index where "::" stands, if seen
  std::size_t p = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    p = 2;
  }
  // filled stays even, so below 16 there is room for both bytes of a group. Text left after the
  // eighth group is refused after the loop.
  while (p < s.size() && filled < 16) {
    const std::size_t start = p;
    unsigned value = 0;
    while (p < s.size() && p - start < 4 && hexValue(s[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(s[p]));
      ++p;
    }
    if (p == start) return std::nullopt;
    if (p < s.size() && s[p] == '.') {
      // An IPv4 tail fills the last four bytes.
      if (filled > 12) return std::nullopt;
      // The digits just read as hex are dropped and reread as decimal from start. parseIPv4 must
      // use up all remaining text, so a tail can only come last.
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      p = s.size();
      break;
    }
    if (p < s.size() && hexValue(s[p]) >= 0) return std::nullopt;  // five hex digits
    ip[filled] = static_cast<std::uint8_t>(value >> 8);
    ip[filled + 1] = static_cast<std::uint8_t>(value & 0xff);
    filled += 2;
    if (p == s.size()) break;
    if (s[p] != ':') return std::nullopt;
    ++p;
    if (p < s.size() && s[p] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(filled);
      ++p;
    } else if (p == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (p != s.size()) return std::nullopt;
  // The groups after "::" were stored right behind those before it, so they move to the end and
  // the gap is zeroed. For "fd7a::1", ellipsis is 2 and filled is 4: bytes 2-3 move to 14-15, then
  // bytes 2-13 become 0.
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    const auto at = ip.begin() + ellipsis;
    const auto gap = static_cast<std::ptrdiff_t>(16 - filled);
    std::copy_backward(at, ip.begin() + static_cast<std::ptrdiff_t>(filled), ip.end());
    std::fill(at, at + gap, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

std::optional<Ipv4Bytes> mappedIPv4(const Ipv6Bytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[static_cast<std::size_t>(i)] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return Ipv4Bytes{ip[12], ip[13], ip[14], ip[15]};
}

std::string ipv4Text(const Ipv4Bytes& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string ipv6Text(const Ipv6Bytes& ip) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i supplies the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned v = g[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      // Skips leading zeros, but the last digit is always written, so a zero group gives "0".
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      out += kHex[d];
    }
  }
  return out;
}

}  // namespace korvane
