#include "client/endpoint.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "base/ip_text.h"
#include "base/text.h"
#include "client/build_settings.h"
#include "client/state.h"
#include "platform/http.h"

namespace korvane::client {
namespace {

constexpr std::size_t kProbeBodyLimit = 64;

// Applying this twice changes nothing, so discoverEndpointsWith can pass an already resolved port
// on to DiscoverLocalEndpoints.
int effectivePort(int listenPort) { return listenPort >= 1 ? listenPort : kDefaultListenPort; }

std::optional<std::array<std::uint8_t, 4>> asIPv4(std::string_view ip) {
  if (auto v4 = parseIPv4(ip)) return v4;
  auto v6 = parseIPv6(ip);
  if (!v6) return std::nullopt;
  return mappedIPv4(*v6);
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// Excludes 0.0.0.0, 127/8, 169.254/16, 224/4 and the broadcast address; keeps private ranges.
bool isGlobalUnicast(const std::array<std::uint8_t, 4>& a) {
  if (a == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
  if (a == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  if (a[0] == 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  // The mask keeps the top four bits: 239 becomes 224 and is dropped, while 255 becomes 240, which
  // is why broadcast has its own test above.
  if ((a[0] & 0xf0) == 224) return false;
  return true;
}

// 100.64.0.0/10: the mesh hands its addresses out of the shared range, and a carrier-grade
// NAT's inside addresses are no better: a peer can reach neither from where it is.
bool isSharedRange(const Ipv4Bytes& a) { return a[0] == 100 && (a[1] & 0xc0) == 64; }

bool isPrivateRange(const Ipv4Bytes& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// An address literal, its IPv6 zone ("%eth0") left out; IPv4-mapped forms read as IPv4.
struct HostAddress {
  std::optional<Ipv4Bytes> v4;
  std::optional<Ipv6Bytes> v6;
};
HostAddress hostAddress(std::string_view host) {
  HostAddress out;
  if ((out.v4 = parseIPv4(host))) return out;
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  auto v6 = parseIPv6(host);
  if (!v6) return out;
  if ((out.v4 = mappedIPv4(*v6))) return out;
  out.v6 = v6;
  return out;
}

bool v6Unusable(const Ipv6Bytes& a) {
  const bool zeroUntilLast = std::all_of(a.begin(), a.end() - 1, [](std::uint8_t b) { return b == 0; });
  if (zeroUntilLast && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;         // fe80::/10
  return a[0] == 0xff;                                             // multicast
}

// Lower is tried first.
int endpointRank(const std::string& endpoint) {
  std::string host, port;
  if (!splitHostPort(endpoint, host, port)) return 1;
  const HostAddress a = hostAddress(host);
  if (a.v6) return 2;
  return a.v4 && publicHost(host) ? 0 : 1;
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Positions from which a further bracket is an error. In "[a]:5]" the first closing bracket is
  // at 2, the search for another starts at 3 and finds the one after the port.
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  if (!s.empty() && s[0] == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos) return false;
    // The closing bracket must be followed directly by the last colon.
    if (end + 1 != colon) return false;
    host = std::string(s.substr(1, end - 1));
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = std::string(s.substr(0, colon));
    // A bare "::1:5" could be an address alone or an address with a port, so it is refused.
    if (host.find(':') != std::string::npos) return false;
  }
  if (s.substr(noOpenFrom).find('[') != std::string_view::npos) return false;
  if (s.substr(noCloseFrom).find(']') != std::string_view::npos) return false;
  port = std::string(s.substr(colon + 1));
  return true;
}

std::string ipv4Text(std::string_view ip) {
  auto v4 = asIPv4(ip);
  return v4 ? dotted(*v4) : std::string();
}

std::vector<std::string> mergeEndpointLists(
    std::initializer_list<std::reference_wrapper<const std::vector<std::string>>> lists) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& list : lists) {
    for (const auto& entry : list.get()) {
      const std::string_view trimmed = trimSpace(entry);
      if (trimmed.empty()) continue;
      std::string host, port;
      if (!splitHostPort(trimmed, host, port)) continue;
      if (!registrableHost(host)) continue;
      std::string text(trimmed);
      if (!seen.insert(text).second) continue;
      out.push_back(std::move(text));
    }
  }
  return out;
}

bool registrableHost(std::string_view host) {
  const HostAddress a = hostAddress(host);
  if (a.v4) return isGlobalUnicast(*a.v4) && !isSharedRange(*a.v4) && (*a.v4)[0] != 0;
  if (a.v6) return !v6Unusable(*a.v6);
  return true;
}

bool publicHost(std::string_view host) {
  const HostAddress a = hostAddress(host);
  if (a.v4) return registrableHost(host) && !isPrivateRange(*a.v4) && (*a.v4)[0] < 240;
  if (a.v6) return ((*a.v6)[0] & 0xe0) == 0x20;  // 2000::/3; unique-local fc00::/7 is not
  return false;
}

std::vector<std::string> OrderEndpoints(const std::vector<std::string>& list, std::string_view ownAddress) {
  std::vector<std::string> merged = MergeEndpoints(list);
  if (!ownAddress.empty()) {
    std::erase_if(merged, [&](const std::string& e) {
      std::string host, port;
      return splitHostPort(e, host, port) && host == ownAddress;
    });
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const std::string& a, const std::string& b) { return endpointRank(a) < endpointRank(b); });
  return merged;
}

std::vector<std::string> refreshEndpoints(const std::vector<std::string>& saved, const std::vector<std::string>& local,
                                          std::string_view ownAddress) {
  std::vector<std::string> list;
  for (const auto& e : saved) {
    std::string host, port;
    if (splitHostPort(trimSpace(e), host, port) && publicHost(host)) list.push_back(e);
  }
  list.insert(list.end(), local.begin(), local.end());
  return OrderEndpoints(list, ownAddress);
}

std::vector<std::string> localEndpointsFrom(const std::vector<platform::NetInterface>& interfaces, int listenPort) {
  const std::string port = std::to_string(effectivePort(listenPort));
  std::vector<std::string> found;
  for (const auto& ifc : interfaces) {
    if (!ifc.up || ifc.loopback || ifc.name == kTunnelInterface) continue;
    for (const auto& addr : ifc.addresses) {
      auto v4 = asIPv4(addr.ip);
      if (!v4 || !isGlobalUnicast(*v4) || isSharedRange(*v4)) continue;
      found.push_back(joinHostPort(dotted(*v4), port));
    }
  }
  return MergeEndpoints(found);
}

std::vector<std::string> DiscoverLocalEndpoints(int listenPort) {
  auto interfaces = platform::listInterfaces();
  if (!interfaces) return {};
  return localEndpointsFrom(*interfaces, listenPort);
}

std::string probePublicIPv4At(const std::string& echoURL, std::chrono::milliseconds timeout) {
  auto http = platform::newHttpClient(timeout);
  platform::HttpRequest req;
  req.method = "GET";
  req.url = echoURL;
  // An address fits many times over; reading stops there, whatever the service sends.
  req.maxBody = kProbeBodyLimit;
  req.stopAtMaxBody = true;
  auto res = http->send(req);
  if (!res || res->status != 200) return {};
  return ipv4Text(trimSpace(res->body));
}

std::string probePublicIPv4(std::chrono::milliseconds timeout) {
  return probePublicIPv4At(std::string(builtinIPv4EchoURL()), timeout);
}

std::vector<std::string> discoverEndpointsWith(int listenPort, const std::function<std::string()>& probe) {
  const int port = effectivePort(listenPort);
  auto local = DiscoverLocalEndpoints(port);
  const std::string pub = probe();
  if (pub.empty()) return OrderEndpoints(local);
  std::vector<std::string> list{joinHostPort(pub, std::to_string(port))};
  list.insert(list.end(), local.begin(), local.end());
  return OrderEndpoints(list);
}

std::vector<std::string> DiscoverEndpoints(int listenPort) {
  return discoverEndpointsWith(listenPort, [] { return probePublicIPv4(kProbeTimeout); });
}

}  // namespace korvane::client
