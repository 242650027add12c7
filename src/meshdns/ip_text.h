// Textual IP addresses as the control plane hands them out ("100.64.0.7", "fd7a::1",
// "::ffff:100.64.0.7"), read without the operating system. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ip_text.h"

namespace korvane::meshdns {

using Ipv4 = Ipv4Bytes;
using Ipv6 = Ipv6Bytes;

// Dotted decimal IPv4 ("100.64.0.7") in its 16-byte IPv4-mapped form, or IPv6 text
// ("fd7a::1", "::ffff:100.64.0.7"). No zones, prefixes, ports or leading zeros in IPv4 parts.
std::optional<Ipv6> parseIp(std::string_view text);

// The IPv4 address that a 16-byte address stands for (the ::ffff:a.b.c.d form), if any.
std::optional<Ipv4> to4(const Ipv6& ip);

}  // namespace korvane::meshdns
