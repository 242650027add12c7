#include "platform/net.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <map>

#include "platform/linux/errno_text.h"
#include "platform/socket_address.h"

namespace korvane::platform {

namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  auto count = [&bits](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  };
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    count(reinterpret_cast<const unsigned char*>(&m->sin_addr), sizeof m->sin_addr);
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    count(m->sin6_addr.s6_addr, sizeof m->sin6_addr.s6_addr);
  }
  return bits;
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return err(linux_detail::errnoError("list interfaces", "", errno));
  }
  // getifaddrs gives one entry per address (plus one per link for AF_PACKET), so an interface
  // appears several times; it is gathered under its name.
  std::map<std::string, NetInterface> byName;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetInterface& nif = byName[ifa->ifa_name];
    if (nif.name.empty()) {
      nif.name = ifa->ifa_name;
      nif.index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
    }
    nif.up = nif.up || (ifa->ifa_flags & IFF_UP) != 0;
    nif.loopback = nif.loopback || (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    nif.pointToPoint = nif.pointToPoint || (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
    nif.multicast = nif.multicast || (ifa->ifa_flags & IFF_MULTICAST) != 0;
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress a;
    a.ip = socket_detail::ipText(ifa->ifa_addr);
    if (a.ip.empty()) continue;
    a.ipv6 = family == AF_INET6;
    a.prefixLength = prefixLength(ifa->ifa_netmask);
    nif.addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);

  std::vector<NetInterface> out;
  out.reserve(byName.size());
  for (auto& [name, nif] : byName) out.push_back(std::move(nif));
  // Index order, as the system numbers its interfaces (the loopback first).
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

Result<std::vector<std::string>> lookupHost(const std::string& host) {
  if (!socket_detail::resolvableHost(host)) return err(socket_detail::noSuchHostText(host));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_SYSTEM) {
      reason = linux_detail::errnoReason(errno);
    } else if (rc != EAI_NONAME && rc != EAI_NODATA) {
      // A resolver that could not be asked is worth telling apart from a name that does not exist.
      reason = ::gai_strerror(rc);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return err(socket_detail::noSuchHostText(host, reason));
  }
  std::vector<const sockaddr*> found;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) found.push_back(ai->ai_addr);
  auto addresses = socket_detail::hostAddresses(host, found);
  ::freeaddrinfo(res);
  return addresses;
}

}  // namespace korvane::platform
