/*
 * Gathers IPv4 addresses from the host's interfaces and from an echo service, turns each into a
 * host:port text and cleans the result. Addresses from both sources go through asIPv4, so mapped
 * IPv6 forms and plain ones end up in the same dotted text, which lets mergeEndpointLists find
 * repeats by comparing text. Local endpoints are collected before the probe runs, so the public
 * one comes last. Failures give an empty text or a shorter list, not an error.
 */
#include "client/endpoint.h"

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

// Excludes 0.0.0.0, 127/8, 169.254/16, 224/4 and the broadcast address; keeps private ranges
// and 100.64/10 (the mesh's own addresses are reachable endpoints too).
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
      if (host == "127.0.0.1" || host == "::1" || host.starts_with("169.254.")) continue;
      std::string text(trimmed);
      // Repeats are matched on the whole trimmed text, so one host with two ports stays as two
      // entries.
      if (!seen.insert(text).second) continue;
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::vector<std::string> localEndpointsFrom(const std::vector<platform::NetInterface>& interfaces, int listenPort) {
  const std::string port = std::to_string(effectivePort(listenPort));
  std::vector<std::string> found;
  for (const auto& ifc : interfaces) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& addr : ifc.addresses) {
      auto v4 = asIPv4(addr.ip);
      if (!v4 || !isGlobalUnicast(*v4)) continue;
      found.push_back(joinHostPort(dotted(*v4), port));
    }
  }
  // Merging also removes an address that two interfaces share or that appears both plain and
  // mapped.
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
  // Resolved once so that the local and public entries carry the same port.
  const int port = effectivePort(listenPort);
  auto local = DiscoverLocalEndpoints(port);
  const std::string pub = probe();
  if (pub.empty()) return local;
  const std::vector<std::string> pubList{joinHostPort(pub, std::to_string(port))};
  // On a host without address translation the public address can equal a local one; merging then
  // keeps just the local entry.
  return MergeEndpoints(local, pubList);
}

std::vector<std::string> DiscoverEndpoints(int listenPort) {
  return discoverEndpointsWith(listenPort, [] { return probePublicIPv4(kProbeTimeout); });
}

}  // namespace korvane::client
