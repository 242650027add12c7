/*
 * Finds the owner of a loopback connection's other end by searching a socket table passed in as
 * text or rows, without asking the system. Both searches first turn the IPv4 texts into the number
 * the tables use, then compare both addresses and both ports, since one port can appear in several
 * rows. Text that isn't dotted IPv4 gives no result, as does a table without a match.
 */
#include "platform/socket_owner.h"

#include <array>
#include <charconv>

namespace korvane::platform {
namespace {

// The four bytes of a dotted IPv4 address as they lie in memory, read as a little-endian
// number: the form both /proc/net/tcp and the Windows owner table print or hold.
std::optional<std::uint32_t> memoryOrder(std::string_view ip) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= ip.size() || ip[at] != '.') return std::nullopt;
      ++at;
    }
    const char* begin = ip.data() + at;
    auto [end, ec] = std::from_chars(begin, ip.data() + ip.size(), parts[i]);
    // Refuses octets above 255, which would otherwise spill into the neighbouring byte.
    if (ec != std::errc() || end == begin || parts[i] > 255) return std::nullopt;
    at = static_cast<std::size_t>(end - ip.data());
  }
  if (at != ip.size()) return std::nullopt;
  return parts[0] | parts[1] << 8 | parts[2] << 16 | parts[3] << 24;
}

// 8080 is 0x1F90 and becomes 0x901F.
std::uint32_t networkPort(int port) {
  const auto p = static_cast<std::uint32_t>(port) & 0xffff;
  return ((p & 0xff) << 8) | (p >> 8);
}

// "0100007F:1F90" into address and port.
bool parseEnd(std::string_view text, std::uint32_t& addr, std::uint32_t& port) {
  const auto colon = text.find(':');
  // Eight hex digits, a colon and four more make 13 characters, so the longer IPv6 form is turned
  // away here.
  if (colon != 8 || text.size() != 13) return false;
  const auto a = std::from_chars(text.data(), text.data() + 8, addr, 16);
  const auto p = std::from_chars(text.data() + 9, text.data() + 13, port, 16);
  return a.ec == std::errc() && a.ptr == text.data() + 8 && p.ec == std::errc() && p.ptr == text.data() + 13;
}

}  // namespace

std::optional<std::uint32_t> procNetTcpOwner(std::string_view table, std::string_view localIp, int localPort,
                                             std::string_view remoteIp, int remotePort) {
  const auto wantLocal = memoryOrder(localIp), wantRemote = memoryOrder(remoteIp);
  if (!wantLocal || !wantRemote) return std::nullopt;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(start, end - start);
    start = end + 1;
    std::array<std::string_view, 8> fields;
    std::size_t n = 0, at = 0;
    // Collects the first eight fields and skips runs of spaces, because the columns are padded;
    // the uid is the eighth.
    while (n < fields.size()) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find(' ', at), line.size());
      fields[n++] = line.substr(at, stop - at);
      at = stop;
    }
    if (n < fields.size()) continue;
    std::uint32_t la = 0, lp = 0, ra = 0, rp = 0, uid = 0;
    // This also drops the heading line, whose "local_address" has no colon.
    if (!parseEnd(fields[1], la, lp) || !parseEnd(fields[2], ra, rp)) continue;
    // The ports are compared as plain numbers, because this table prints them in host order,
    // unlike the rows in connectingPid.
    if (la != *wantLocal || lp != static_cast<std::uint32_t>(localPort) || ra != *wantRemote ||
        rp != static_cast<std::uint32_t>(remotePort)) {
      continue;
    }
    const auto u = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    // An unreadable uid on the matching line ends the search with no owner instead of trying
    // further lines.
    if (u.ec != std::errc() || u.ptr != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> connectingPid(const TcpOwnerRow* rows, std::size_t count, const TcpEnds& ends) {
  const auto ours = memoryOrder(ends.localIp), theirs = memoryOrder(ends.remoteIp);
  if (!ours || !theirs) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const TcpOwnerRow& r = rows[i];
    // The ends are crossed: the connecting program's local end is our remote one. Without that the
    // row of our own accepted socket would match. Only the low 16 bits of a port field are
    // compared.
    if (r.localAddr == *theirs && (r.localPort & 0xffff) == networkPort(ends.remotePort) && r.remoteAddr == *ours &&
        (r.remotePort & 0xffff) == networkPort(ends.localPort)) {
      return r.pid;
    }
  }
  return std::nullopt;
}

}  // namespace korvane::platform
