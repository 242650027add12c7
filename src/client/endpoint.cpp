#include "client/endpoint.h"

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "base/text.h"
#include "client/build_settings.h"
#include "client/state.h"
#include "platform/http.h"

namespace korvane::client {
namespace {

constexpr std::size_t kProbeBodyLimit = 64;

int effectivePort(int listenPort) { return listenPort >= 1 ? listenPort : kDefaultListenPort; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    // No empty parts, no leading zeros (they read as octal elsewhere), nothing above 255.
    if (len == 0 || (len > 1 && s[start] == '0') || v > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int ellipsis = -1;  // byte offset of "::"
  std::size_t n = 0;  // bytes filled
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    // A group of up to four hex digits, or an IPv4 tail.
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && j - i < 4 && hexValue(s[j]) >= 0) v = v * 16 + hexValue(s[j++]);
    if (j == i) return std::nullopt;
    if (j < s.size() && s[j] == '.') {
      if (n + 4 > 16) return std::nullopt;
      auto v4 = parseIPv4(s.substr(i));
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[n++] = b;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(v >> 8);
    out[n++] = static_cast<std::uint8_t>(v);
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    const std::size_t tail = n - static_cast<std::size_t>(ellipsis);
    const std::size_t gap = 16 - n;
    for (std::size_t k = 0; k < tail; ++k) {
      out[15 - k] = out[static_cast<std::size_t>(ellipsis) + tail - 1 - k];
    }
    for (std::size_t k = 0; k < gap; ++k) out[static_cast<std::size_t>(ellipsis) + k] = 0;
  } else if (n != 16) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<std::uint8_t, 4>> asIPv4(std::string_view ip) {
  if (auto v4 = parseIPv4(ip)) return v4;
  auto v6 = parseIPv6(ip);
  if (!v6) return std::nullopt;
  for (int k = 0; k < 10; ++k) {
    if ((*v6)[k] != 0) return std::nullopt;
  }
  if ((*v6)[10] != 0xff || (*v6)[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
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
  auto res = http->send(req);
  if (!res || res->status != 200) return {};
  const std::string_view head = std::string_view(res->body).substr(0, kProbeBodyLimit);
  return ipv4Text(trimSpace(head));
}

std::string probePublicIPv4(std::chrono::milliseconds timeout) {
  return probePublicIPv4At(std::string(builtinIPv4EchoURL()), timeout);
}

std::vector<std::string> discoverEndpointsWith(int listenPort, const std::function<std::string()>& probe) {
  const int port = effectivePort(listenPort);
  auto local = DiscoverLocalEndpoints(port);
  const std::string pub = probe();
  if (pub.empty()) return local;
  const std::vector<std::string> pubList{joinHostPort(pub, std::to_string(port))};
  return MergeEndpoints(local, pubList);
}

std::vector<std::string> DiscoverEndpoints(int listenPort) {
  return discoverEndpointsWith(listenPort, [] { return probePublicIPv4(kProbeTimeout); });
}

}  // namespace korvane::client
