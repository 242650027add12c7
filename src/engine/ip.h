// IP addresses, prefixes and UDP endpoints as the engine handles them, with their text forms.
// Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace korvane::engine {

struct IpAddress {
  std::uint8_t family = 0;  // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::size_t size() const { return family == 4 ? 4 : 16; }
  bool operator==(const IpAddress&) const = default;
};

struct Prefix {
  IpAddress address;  // host bits cleared
  int length = 0;
  bool operator==(const Prefix&) const = default;
};

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool valid() const { return address.family != 0; }
  bool operator==(const Endpoint&) const = default;
};

std::optional<IpAddress> parseIp(std::string_view text);
std::string formatIp(const IpAddress& ip);
// "10.0.0.0/8", "fd00::/64"; host bits are cleared.
std::optional<Prefix> parsePrefix(std::string_view text);
std::string formatPrefix(const Prefix& p);
// "192.0.2.1:51820" or "[2001:db8::1]:51820"; an IPv4-mapped IPv6 host becomes IPv4
// so it travels on the IPv4 socket.
std::optional<Endpoint> parseEndpoint(std::string_view text);
std::string formatEndpoint(const Endpoint& e);
// Conversions to and from socket addresses; returns the length written.
unsigned toSockaddr(const Endpoint& e, sockaddr_storage& out);
std::optional<Endpoint> fromSockaddr(const sockaddr* sa);

// Clears the bits after `length`.
IpAddress maskAddress(const IpAddress& ip, int length);

}  // namespace korvane::engine
