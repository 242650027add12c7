// IP addresses in text, read without the operating system: dotted decimal IPv4 with four parts
// of 0-255 ("100.64.0.7"; no leading zeros, which some readers take for octal) and IPv6 text
// with at most one "::" and an optional dotted IPv4 tail ("fd7a::1", "::ffff:100.64.0.7").
// No zones, prefixes or ports. And the canonical text of each. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

std::optional<Ipv4Bytes> parseIPv4(std::string_view s);
std::optional<Ipv6Bytes> parseIPv6(std::string_view s);

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for, if it is one.
std::optional<Ipv4Bytes> mappedIPv4(const Ipv6Bytes& ip);

// "198.51.100.7".
std::string ipv4Text(const Ipv4Bytes& ip);
// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more zero groups (the
// first of equal runs) written as "::". An IPv4-mapped address stays in hex ("::ffff:102:304").
std::string ipv6Text(const Ipv6Bytes& ip);

}  // namespace korvane
