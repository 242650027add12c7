#include "meshdns/ip_text.h"

#include <algorithm>
#include <string_view>

namespace korvane::meshdns {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 0..255; "01" is refused because some readers take it for octal.
std::optional<Ipv4> parseIpv4(std::string_view s) {
  Ipv4 ip{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && s.front() == '0') return std::nullopt;
    ip[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return ip;
}

std::optional<Ipv6> parseIpv6(std::string_view s) {
  Ipv6 ip{};
  int filled = 0;     // bytes written so far
  int ellipsis = -1;  // byte index where "::" stands, if seen
  std::size_t p = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    p = 2;
  }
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
      auto v4 = parseIpv4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + filled);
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
      ellipsis = filled;
      ++p;
    } else if (p == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (p != s.size()) return std::nullopt;
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int gap = 16 - filled;
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + filled, ip.end());
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

std::optional<Ipv6> parseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIpv6(text);
  auto v4 = parseIpv4(text);
  if (!v4) return std::nullopt;
  Ipv6 ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::copy(v4->begin(), v4->end(), ip.begin() + 12);
  return ip;
}

std::optional<Ipv4> to4(const Ipv6& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return Ipv4{ip[12], ip[13], ip[14], ip[15]};
}

}  // namespace korvane::meshdns
