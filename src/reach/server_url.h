// STUN and TURN server addresses as URLs: "stun:host[:port]", "stuns:...",
// "turn:host[:port][?transport=udp|tcp]", "turns:..."; IPv6 hosts in brackets. Plain values;
// pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::reach {

enum class ServerScheme { stun, stuns, turn, turns };
enum class ServerTransport { udp, tcp };

inline constexpr std::uint16_t kDefaultStunPort = 3478;
inline constexpr std::uint16_t kDefaultStunTlsPort = 5349;

struct ServerUrl {
  ServerScheme scheme = ServerScheme::stun;
  std::string host;  // a name in lower case, or an IP address (IPv6 without its brackets)
  bool ipv6Literal = false;
  std::uint16_t port = kDefaultStunPort;
  // Given by "?transport=", otherwise UDP, or TCP for the TLS schemes (which run over TCP).
  ServerTransport transport = ServerTransport::udp;

  bool isTurn() const { return scheme == ServerScheme::turn || scheme == ServerScheme::turns; }
  bool secure() const { return scheme == ServerScheme::stuns || scheme == ServerScheme::turns; }
  // "relay.example.net:3478", "[2001:db8::1]:3478".
  std::string hostPort() const;
  // The URL written back in its usual form ("turn:relay.example.net:3478?transport=tcp").
  std::string text() const;
};

// Errors read "invalid relay URL \"<text>\": <reason>". The scheme and transport are taken in
// any case; "//" after the scheme is refused (these URLs have none), and so is a query on a
// stun URL, a user part, a path, and a port outside 1-65535.
Result<ServerUrl> parseServerUrl(std::string_view text);

}  // namespace korvane::reach
