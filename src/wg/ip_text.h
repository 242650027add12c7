// IP addresses and prefixes as the tunnel's settings write them: the canonical text of an
// address (an IPv4-mapped IPv6 address in its dotted IPv4 form) and a CIDR prefix with its
// network mask. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::wg {

// The canonical text of an address ("198.51.100.7", "2001:db8::1"; "::ffff:1.2.3.4" gives
// "1.2.3.4"), or nullopt when `text` is not an address.
std::optional<std::string> canonicalIP(std::string_view text);

struct Cidr {
  std::string address;  // canonical text of the address as written (host bits kept)
  int bits = 0;         // prefix length
  bool ipv4 = true;     // an IPv4 address (IPv4-mapped ones included)
  // The address's bytes: IPv4 in the first four, the rest zero.
  std::array<std::uint8_t, 16> bytes{};
  // The network mask: a dotted quad for IPv4 ("255.192.0.0"), 32 hex digits for IPv6.
  std::string mask() const;
  // Whether bits past the prefix length are set ("10.1.2.3/8"): system tools refuse such routes.
  bool hostBits() const;
  // The prefix with its host bits cleared, in canonical text ("10.1.2.3/8" gives "10.0.0.0/8").
  std::string network() const;
  // Whether the two prefixes share any address (one holds the other); never across families.
  bool overlaps(const Cidr& other) const;
};

// "100.64.3.9/32". Errors read "invalid CIDR address: <text>".
Result<Cidr> parseCIDR(std::string_view text);
// An address as a one-address prefix (/32 or /128); nullopt when `text` is not an address.
std::optional<Cidr> hostPrefix(std::string_view text);

}  // namespace korvane::wg
