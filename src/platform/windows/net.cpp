#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/windows/win_util.h"

#include <algorithm>
#include <vector>

namespace korvane::platform {

using windows_detail::errorReason;
using windows_detail::narrow;
using windows_detail::winError;

namespace {

// Textual form without zone.
std::string addressText(const sockaddr* sa) {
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

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  windows_detail::ensureWinsock();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call; a few rounds settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return err(winError("list interfaces", "", rc));

  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface nif;
    // The friendly name is the one the user and netsh see ("Ethernet", "korvane0").
    nif.name = a->FriendlyName != nullptr ? narrow(a->FriendlyName) : std::string(a->AdapterName);
    nif.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    nif.up = a->OperStatus == IfOperStatusUp;
    nif.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    nif.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    nif.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0 && !nif.loopback;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      InterfaceAddress ia;
      ia.ip = addressText(sa);
      if (ia.ip.empty()) continue;
      ia.ipv6 = sa->sa_family == AF_INET6;
      ia.prefixLength = u->OnLinkPrefixLength;
      nif.addresses.push_back(std::move(ia));
    }
    out.push_back(std::move(nif));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

Result<std::vector<std::string>> lookupHost(const std::string& host) {
  windows_detail::ensureWinsock();
  if (host.empty() || host.find('\0') != std::string::npos) return err("lookup " + host + ": no such host");
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  const std::wstring whost = windows_detail::widen(host);
  const int rc = ::GetAddrInfoW(whost.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string text = "lookup " + host + ": no such host";
    // A resolver that could not be asked is worth telling apart from a name that does not exist.
    if (rc != WSAHOST_NOT_FOUND && rc != WSANO_DATA) {
      text += " (" + errorReason(static_cast<DWORD>(rc)) + ")";
    }
    return err(std::move(text), rc);
  }
  std::vector<std::string> v4, v6;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    std::string text = addressText(ai->ai_addr);
    if (text.empty()) continue;
    auto& bucket = ai->ai_family == AF_INET ? v4 : v6;
    if (std::find(bucket.begin(), bucket.end(), text) == bucket.end()) bucket.push_back(std::move(text));
  }
  ::FreeAddrInfoW(res);
  if (v4.empty() && v6.empty()) return err("lookup " + host + ": no such host");
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

}  // namespace korvane::platform
