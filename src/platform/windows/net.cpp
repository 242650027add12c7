/*
 * Lists the network adapters with their unicast addresses, and resolves host names to addresses,
 * both by asking Windows. The two functions are independent, and each makes sure Winsock is ready
 * before its first system call. Both walk linked lists owned by a buffer or by the resolver and
 * copy the results out before that memory goes away.
 */
#include "platform/net.h"

#include "platform/socket_address.h"

#include <iphlpapi.h>

#include "platform/windows/win_util.h"

#include <algorithm>
#include <vector>

namespace korvane::platform {

using windows_detail::errorReason;
using windows_detail::narrow;
using windows_detail::winError;

Result<std::vector<NetInterface>> listInterfaces() {
  windows_detail::ensureWinsock();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Starts as an overflow so that the loop runs at least once. When the buffer is too small, the
  // call stores the needed size in `size`: if 20000 bytes are needed, the round with 16384 fails
  // and the next allocates 20000. Overflowing in all four rounds ends in the error return below.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call; a few rounds settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Having no adapters to report is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return err(winError("list interfaces", "", rc));

  std::vector<NetInterface> out;
  // The entries and their strings live inside `buf`, which must stay untouched until the loop is
  // done.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface nif;
    // The friendly name is the one the user and netsh see ("Ethernet", "korvane0").
    nif.name = a->FriendlyName != nullptr ? narrow(a->FriendlyName) : std::string(a->AdapterName);
    // IfIndex is 0 on an adapter without IPv4, so the IPv6 index stands in.
    nif.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    nif.up = a->OperStatus == IfOperStatusUp;
    nif.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    nif.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    nif.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0 && !nif.loopback;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      InterfaceAddress ia;
      ia.ip = socket_detail::ipText(sa);
      if (ia.ip.empty()) continue;
      ia.ipv6 = sa->sa_family == AF_INET6;
      ia.prefixLength = u->OnLinkPrefixLength;
      nif.addresses.push_back(std::move(ia));
    }
    out.push_back(std::move(nif));
  }
  // Stable, so adapters with equal indexes keep the order the system gave.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

Result<std::vector<std::string>> lookupHost(const std::string& host) {
  windows_detail::ensureWinsock();
  // Refused here, such a name never reaches the resolver.
  if (!socket_detail::resolvableHost(host)) return err(socket_detail::noSuchHostText(host));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  const std::wstring whost = windows_detail::widen(host);
  const int rc = ::GetAddrInfoW(whost.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // A resolver that could not be asked is worth telling apart from a name that does not exist.
    const bool unknown = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA;
    return err(socket_detail::noSuchHostText(host, unknown ? "" : errorReason(static_cast<DWORD>(rc))), rc);
  }
  std::vector<const sockaddr*> found;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) found.push_back(ai->ai_addr);
  // `found` only points into the resolver's list, so this has to run before the list is freed.
  auto addresses = socket_detail::hostAddresses(host, found);
  ::FreeAddrInfoW(res);
  return addresses;
}

}  // namespace korvane::platform
