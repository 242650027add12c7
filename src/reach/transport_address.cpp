#include "reach/transport_address.h"

#include <algorithm>

#include "base/ip_text.h"
#include "base/text.h"

namespace korvane::reach {

std::string TransportAddress::ipText() const {
  if (!ipv6) return ipv4Text({ip[0], ip[1], ip[2], ip[3]});
  return ipv6Text(ip);
}

std::string TransportAddress::text() const {
  if (!ipv6) return ipText() + ":" + std::to_string(port);
  return "[" + ipText() + "]:" + std::to_string(port);
}

Result<TransportAddress> parseTransportAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return err("invalid address \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("no port");
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return bad("no port");
    if (text.find(':', colon + 1) != std::string_view::npos) return bad("IPv6 addresses go in brackets");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = parseInt(port);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !number || *number < 1 || *number > 65535) {
    return bad("the port is not a number from 1 to 65535");
  }
  TransportAddress a;
  a.port = static_cast<std::uint16_t>(*number);
  if (!text.starts_with('[')) {
    const auto v4 = parseIPv4(host);
    if (!v4) return bad("not an IP address");
    std::copy(v4->begin(), v4->end(), a.ip.begin());
    return a;
  }
  const auto v6 = parseIPv6(host);
  if (!v6) return bad("not an IPv6 address");
  if (const auto v4 = mappedIPv4(*v6)) {
    std::copy(v4->begin(), v4->end(), a.ip.begin());
    return a;
  }
  a.ipv6 = true;
  a.ip = *v6;
  return a;
}

}  // namespace korvane::reach
