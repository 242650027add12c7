// A transport address (IP and port) as STUN carries it and as WireGuard endpoints write it:
// "192.0.2.1:32853", "[2001:db8::1]:3478". Plain values; pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::reach {

struct TransportAddress {
  bool ipv6 = false;
  // IPv4 in the first four bytes, the rest zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  // "192.0.2.1:32853", "[2001:db8::1]:3478".
  std::string text() const;
  // The address without the port: "192.0.2.1", "2001:db8::1".
  std::string ipText() const;
  friend bool operator==(const TransportAddress&, const TransportAddress&) = default;
};

// Numeric "ip:port" text, IPv6 in brackets. An IPv4-mapped IPv6 address is taken as the IPv4
// address it stands for, so that one peer never has two spellings. Host names are refused.
Result<TransportAddress> parseTransportAddress(std::string_view text);

}  // namespace korvane::reach
