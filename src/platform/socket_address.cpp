// Address texts for udp.h and net.h, written once over the socket structures both systems
// share; the OS folders keep only the sockets and the system's own interface lists.
#include "platform/socket_address.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace korvane::platform {

using socket_detail::asSockaddr;

// The family decides which structure the pointer is read as, so the caller must pass a complete
// sockaddr_in or sockaddr_in6 behind it.
std::string socket_detail::ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return "";
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return "";
  } else {
    return "";
  }
  return buf;
}

bool socket_detail::resolvableHost(std::string_view host) {
  return !host.empty() && host.find('\0') == std::string_view::npos;
}

std::string socket_detail::noSuchHostText(const std::string& host, const std::string& reason) {
  std::string text = "lookup " + host + ": no such host";
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

Result<std::vector<std::string>> socket_detail::hostAddresses(const std::string& host,
                                                              std::span<const sockaddr* const> found) {
  // One list per family keeps the resolver's order within each while IPv4 still comes first.
  std::vector<std::string> v4, v6;
  for (const sockaddr* sa : found) {
    if (sa == nullptr) continue;
    std::string text = ipText(sa);
    if (text.empty()) continue;
    auto& bucket = sa->sa_family == AF_INET ? v4 : v6;
    // Resolvers can report one address several times, for instance once per socket type, so
    // repeats are dropped by their text.
    if (std::find(bucket.begin(), bucket.end(), text) == bucket.end()) bucket.push_back(std::move(text));
  }
  if (v4.empty() && v6.empty()) return err(noSuchHostText(host));
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

Result<UdpAddress> resolveUdpAddress(std::string_view text) {
  socket_detail::startSockets();
  // The last colon separates the port, so "[::1]:53" splits into "[::1]" and "53".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err("address " + std::string(text) + ": missing port");
  std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets "::1:53" is ambiguous: the last group could be a port or part of the
    // address.
    return err("address " + std::string(text) + ": too many colons");
  }
  // getaddrinfo takes any number and keeps its low 16 bits: 99999 would become 34463.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    // Length and digits are checked before std::stoul runs, so it sees at most 99999 and can't
    // throw.
    return err("address " + std::string(text) + ": invalid port");
  }
  if (!socket_detail::resolvableHost(host)) return err("address " + std::string(text) + ": invalid host");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric only: no name lookup takes place, so the call doesn't wait for a name server, and
  // "localhost" fails.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return err("address " + std::string(text) + ": " +
               (rc != 0 ? socket_detail::resolverReason(rc) : "no address"));
  }
  UdpAddress a;
  // Copied out because freeaddrinfo releases the result. The static_asserts in the header ensure
  // that both address structures fit the storage.
  std::memcpy(a.storage.data(), found->ai_addr, found->ai_addrlen);
  a.size = static_cast<std::uint32_t>(found->ai_addrlen);
  ::freeaddrinfo(found);
  return a;
}

std::string udpAddressText(const UdpAddress& address) {
  char ip[INET6_ADDRSTRLEN] = {};
  const auto* sa = asSockaddr(address);
  // The size is tested before the family is read, so an empty address falls through to "".
  if (address.size >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address.storage.data(), sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.size >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address.storage.data(), sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    // The brackets let resolveUdpAddress read the text back; a link-local address loses its zone,
    // which isn't printed.
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

}  // namespace korvane::platform
