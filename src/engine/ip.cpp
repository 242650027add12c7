/*
 * Converts addresses, prefixes and endpoints between text, the engine's value types and socket
 * structures. The prefix and endpoint parsers both hand their address part to parseIp, and each
 * parser returns nullopt on malformed text instead of a partial value. Bytes that an address
 * family or prefix length does not use are kept zero, because the defaulted equality in the header
 * compares all sixteen.
 */
#include "engine/ip.h"

// The socket structures are the same on both systems; only their headers differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>

namespace korvane::engine {

// A colon selects IPv6, anything else is tried as IPv4. The copy into a std::string supplies the
// terminating null that inet_pton needs, and the length cap bounds that copy.
std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddress ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.family = 4;
  } else {
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.family = 6;
  }
  return ip;
}

std::string formatIp(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.family == 4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

IpAddress maskAddress(const IpAddress& ip, int length) {
  IpAddress out = ip;
  int bits = int(ip.size()) * 8;
  for (int i = 0; i < int(out.bytes.size()); ++i) {
    int start = i * 8;
    if (start >= bits) {
      // Bytes past an IPv4 address are forced to zero so that equal prefixes compare equal.
      out.bytes[i] = 0;
    } else if (start + 8 > length) {
      int keep = std::max(0, length - start);
      out.bytes[i] &= std::uint8_t(0xff00 >> keep);
    }
  }
  return out;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(text.substr(0, slash));
  if (!ip) return std::nullopt;
  auto lenText = text.substr(slash + 1);
  int len = -1;
  auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  // from_chars stops at the first non-digit, so the end pointer check rejects "24x"; it also
  // accepts a minus sign, hence the test for a negative length.
  if (lenText.empty() || ec != std::errc() || p != lenText.data() + lenText.size() || len < 0 ||
      len > int(ip->size()) * 8)
    return std::nullopt;
  return Prefix{maskAddress(*ip, len), len};
}

std::string formatPrefix(const Prefix& p) {
  std::string s = formatIp(p.address);
  s.append("/").append(std::to_string(p.length));
  return s;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test must come before text[close + 1], which would otherwise read past the end for
    // "[::1]".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // A zone ("%eth0") is not something a peer endpoint can carry here.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the last group.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto ip = parseIp(host);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The range check precedes the narrowing cast below, which would turn 65536 into port 0.
  if (!ip || port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip->family == 6 && std::memcmp(ip->bytes.data(), kMapped, 12) == 0) {
    IpAddress v4;
    v4.family = 4;
    std::memcpy(v4.bytes.data(), ip->bytes.data() + 12, 4);
    ip = v4;
  }
  return Endpoint{*ip, std::uint16_t(value)};
}

std::string formatEndpoint(const Endpoint& e) {
  // Built by appending: GCC 12 at -O3 misreads chains of operator+ (a -Wrestrict false alarm).
  std::string s;
  if (e.address.family == 6) s.append("[");
  s.append(formatIp(e.address));
  if (e.address.family == 6) s.append("]");
  s.append(":").append(std::to_string(e.port));
  return s;
}

unsigned toSockaddr(const Endpoint& e, sockaddr_storage& out) {
  // Clearing first leaves the fields not set below, such as the IPv6 scope id and flow label, at
  // zero.
  std::memset(&out, 0, sizeof out);
  if (e.address.family == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(e.port);
    std::memcpy(&sin->sin_addr, e.address.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(e.port);
  std::memcpy(&sin6->sin6_addr, e.address.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// The family decides which structure is read, so `sa` must point to storage large enough for the
// family it names. Other families give nullopt.
std::optional<Endpoint> fromSockaddr(const sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    e.address.family = 4;
    std::memcpy(e.address.bytes.data(), &sin->sin_addr, 4);
    e.port = ntohs(sin->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    e.address.family = 6;
    std::memcpy(e.address.bytes.data(), &sin6->sin6_addr, 16);
    e.port = ntohs(sin6->sin6_port);
    return e;
  }
  return std::nullopt;
}

}  // namespace korvane::engine
