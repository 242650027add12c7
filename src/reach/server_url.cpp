/*
 * Reads a STUN or TURN URL into a ServerUrl and writes one back as text. The parser takes the
 * scheme first, because it settles the default port and transport, then cuts off the query, splits
 * host from port, and lets an explicit port or transport replace the defaults. The first check
 * that fails supplies the reason in the error, so the order of the checks decides which message a
 * URL with several faults gets. Hosts are checked for form only and are not looked up.
 */
#include "reach/server_url.h"

#include <algorithm>

#include "base/ip_text.h"
#include "base/text.h"

namespace korvane::reach {
namespace {

// An empty string is refused, and so is a sign: "+80" does not get as far as parseInt.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A DNS name's letters, digits, hyphens and dots (underscores too, which some hosts carry);
// no percent-escapes or other reg-name characters, which a resolver would not take anyway.
bool hostName(std::string_view s) {
  // 253 characters is the longest a DNS name can be as text. A leading dot or an empty label is
  // refused; a single trailing dot passes.
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace

std::string ServerUrl::hostPort() const {
  // The brackets keep the address's own colons apart from the one before the port.
  return (ipv6Literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ServerUrl::text() const {
  // Indexed by the value of the scheme, so the names must stay in the order of ServerScheme.
  static constexpr std::string_view kNames[] = {"stun", "stuns", "turn", "turns"};
  std::string out = std::string(kNames[static_cast<int>(scheme)]) + ":" + hostPort();
  // Written even when it is the default; a stun URL gets none, as the parser would refuse it.
  if (isTurn()) out += transport == ServerTransport::udp ? "?transport=udp" : "?transport=tcp";
  return out;
}

Result<ServerUrl> parseServerUrl(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return err("invalid relay URL \"" + std::string(text) + "\": " + std::string(why));
  };
  // The first colon ends the scheme, so "relay.example.net:3478" is refused for its scheme
  // "relay.example.net", not for lacking one.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad("no scheme (stun:, stuns:, turn: or turns:)");
  const std::string scheme = asciiLower(text.substr(0, colon));
  ServerUrl u;
  if (scheme == "stun") {
    u.scheme = ServerScheme::stun;
  } else if (scheme == "stuns") {
    u.scheme = ServerScheme::stuns;
  } else if (scheme == "turn") {
    u.scheme = ServerScheme::turn;
  } else if (scheme == "turns") {
    u.scheme = ServerScheme::turns;
  } else {
    return bad("the scheme is not stun:, stuns:, turn: or turns:");
  }
  u.port = u.secure() ? kDefaultStunTlsPort : kDefaultStunPort;
  u.transport = u.secure() ? ServerTransport::tcp : ServerTransport::udp;

  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) return bad("no \"//\" goes after the scheme");
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!u.isTurn()) return bad("a stun URL takes no query");
  }
  // Looked for before the port is split off, so "user:pass@host" is refused for its credentials
  // and not for a bad port.
  if (rest.find('@') != std::string_view::npos) return bad("credentials do not go in the URL");
  if (rest.find('/') != std::string_view::npos) return bad("a path does not go in the URL");

  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket after the IPv6 address");
    host = rest.substr(1, close - 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return bad("an empty port");
    }
    if (!parseIPv6(host)) return bad("not an IPv6 address in the brackets");
    u.ipv6Literal = true;
    u.host = asciiLower(host);
  } else {
    // First and last colon differ when there are two or more, as in a bare "2001:db8::1", where
    // the port could not be told from the address.
    if (rest.find(':') != rest.rfind(':')) return bad("an IPv6 address goes in brackets");
    if (const auto c = rest.find(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
      if (port.empty()) return bad("an empty port");
    }
    if (host.empty()) return bad("no host");
    if (!hostName(host)) return bad("the host is not a name or an address");
    if (std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
        !parseIPv4(host)) {
      return bad("not an IPv4 address");
    }
    u.host = asciiLower(host);
  }
  if (!port.empty()) {
    const auto n = digits(port) ? parseInt(port) : std::nullopt;
    if (!n || *n < 1 || *n > 65535) return bad("the port is not a number from 1 to 65535");
    u.port = static_cast<std::uint16_t>(*n);
  }
  // The second test catches a bare "?" at the end, which leaves the query empty.
  if (!query.empty() || text.find('?') != std::string_view::npos) {
    // The key must be in lower case; only its value is taken in any case. All that follows the 10
    // characters of "transport=" is the value, so "transport=udp&x=1" is refused.
    if (!query.starts_with("transport=")) return bad("the only query is transport=udp or transport=tcp");
    const std::string transport = asciiLower(query.substr(10));
    if (transport == "udp") {
      u.transport = ServerTransport::udp;
    } else if (transport == "tcp") {
      u.transport = ServerTransport::tcp;
    } else {
      return bad("the transport is not udp or tcp");
    }
  }
  return u;
}

}  // namespace korvane::reach
