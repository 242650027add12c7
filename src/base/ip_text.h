// IP addresses in text, read without the operating system: dotted decimal IPv4 with four parts
// of 0-255 ("100.64.0.7"; no leading zeros, which some readers take for octal) and IPv6 text
// with at most one "::" and an optional dotted IPv4 tail ("fd7a::1", "::ffff:100.64.0.7").
// No zones, prefixes or ports. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

std::optional<Ipv4Bytes> parseIPv4(std::string_view s);
std::optional<Ipv6Bytes> parseIPv6(std::string_view s);

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for, if it is one.
std::optional<Ipv4Bytes> mappedIPv4(const Ipv6Bytes& ip);

}  // namespace korvane
