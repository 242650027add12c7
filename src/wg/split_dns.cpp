#include "wg/split_dns.h"

#include "base/text.h"
#include "client/endpoint.h"
#include "wg/ip_text.h"

namespace korvane::wg {

std::optional<ResponderAddress> parseResponderAddress(const std::string& text) {
  std::string host, port;
  if (!client::splitHostPort(text, host, port)) return std::nullopt;
  auto ip = canonicalIP(host);
  // The responder is ours and IPv4 only; the canonical text must be what was written, so the
  // command line carries exactly the digits checked here.
  if (!ip || *ip != host || ip->find(':') != std::string::npos) return std::nullopt;
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto n = parseInt(port);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return ResponderAddress{*ip, static_cast<int>(*n)};
}

std::string shortDetail(std::string_view text) {
  constexpr std::size_t kMaxCodePoints = 120;
  std::string_view line = trimSpace(text);
  if (auto end = line.find_first_of("\r\n"); end != std::string_view::npos) line = trimSpace(line.substr(0, end));
  std::string out;
  std::size_t i = 0, count = 0;
  while (i < line.size() && count < kMaxCodePoints) {
    appendUtf8(out, decodeUtf8(line, i));
    ++count;
  }
  if (i < line.size()) out += "…";
  return out;
}

}  // namespace korvane::wg
