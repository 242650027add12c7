/*
 * Reads IPv4 and IPv6 text into one 16-byte form, from which IPv4 addresses can be recovered.
 */
#include "meshdns/ip_text.h"

#include <algorithm>
#include <string_view>

#include "base/ip_text.h"

namespace korvane::meshdns {

std::optional<Ipv6> parseIp(std::string_view text) {
  // Dotted IPv4 has no colon, so a colon picks the parser, even for ::ffff:100.64.0.7.
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  auto v4 = parseIPv4(text);
  if (!v4) return std::nullopt;
  Ipv6 ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::copy(v4->begin(), v4->end(), ip.begin() + 12);
  return ip;
}

std::optional<Ipv4> to4(const Ipv6& ip) { return mappedIPv4(ip); }

}  // namespace korvane::meshdns
