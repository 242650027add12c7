#include "engine/tun/offload.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace korvane::engine {
namespace {

std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

constexpr std::uint8_t kTcp = 6, kUdp = 17;

// Pseudo-header sum for TCP or UDP over IPv4 or IPv6 with the given transport length.
std::uint64_t pseudoHeader(const std::uint8_t* ip, bool v6, std::size_t transportLen, std::uint8_t proto = kTcp) {
  std::uint64_t sum = 0;
  if (v6) {
    sum = checksumAdd({ip + 8, 32}, 0);
  } else {
    sum = checksumAdd({ip + 12, 8}, 0);
  }
  return sum + proto + transportLen;
}

// The IP header of segment `i` of a super-packet: its length, and for IPv4 the next id and
// a fresh header checksum.
void setSegmentIp(std::uint8_t* s, bool v6, std::size_t ipLen, std::size_t total, std::uint16_t firstId,
                  std::size_t i) {
  if (v6) {
    store16(s + 4, std::uint16_t(total - 40));
    return;
  }
  store16(s + 2, std::uint16_t(total));
  store16(s + 4, std::uint16_t(firstId + i));
  store16(s + 10, 0);
  store16(s + 10, std::uint16_t(~checksumFold(checksumAdd({s, ipLen}, 0))));
}

// A UDP super-packet (the kernel's UDP segmentation offload) as datagrams of `gsoSize` bytes
// of payload each, the last one maybe shorter, each with its own length and checksum.
bool splitUdp(const VnetHeader& hdr, std::span<std::uint8_t> packet, std::size_t mtu,
              const std::function<void(std::span<const std::uint8_t>)>& emit) {
  std::uint8_t* p = packet.data();
  std::size_t len = packet.size();
  if (len < 1) return false;
  const int version = p[0] >> 4;
  if (version != 4 && version != 6) return false;
  const bool v6 = version == 6;
  const std::size_t ipLen = hdr.checksumStart;
  if (ipLen < (v6 ? 40u : 20u) || ipLen + 8 > len) return false;
  const std::size_t headers = ipLen + 8;
  std::size_t size = hdr.gsoSize;
  if (size == 0) return false;
  if (headers + size > mtu) size = mtu - headers;
  const std::size_t payload = len - headers;
  const std::uint16_t id = v6 ? 0 : load16(p + 4);
  std::vector<std::uint8_t> seg(headers + size);
  for (std::size_t off = 0, i = 0; off < payload || i == 0; off += size, ++i) {
    const std::size_t chunk = std::min(size, payload - off);
    seg.resize(headers + chunk);
    std::memcpy(seg.data(), p, headers);
    std::memcpy(seg.data() + headers, p + headers + off, chunk);
    std::uint8_t* s = seg.data();
    setSegmentIp(s, v6, ipLen, headers + chunk, id, i);
    std::uint8_t* udp = s + ipLen;
    store16(udp + 4, std::uint16_t(8 + chunk));
    store16(udp + 6, 0);
    std::uint16_t c = std::uint16_t(~checksumFold(checksumAdd({udp, 8 + chunk}, pseudoHeader(s, v6, 8 + chunk, kUdp))));
    store16(udp + 6, c ? c : 0xffff);  // a sum of zero is sent as all ones: zero means none
    emit(seg);
    if (payload == 0) break;
  }
  return true;
}

}  // namespace

VnetHeader VnetHeader::parse(const std::uint8_t* p) {
  // The fields of this header are little-endian, unlike those of the packets, which load16 reads.
  auto le16 = [&](int off) { return std::uint16_t(p[off] | p[off + 1] << 8); };
  return VnetHeader{p[0], p[1], le16(2), le16(4), le16(6), le16(8)};
}

// Takes a running sum so that pieces can be chained, as with the pseudo-header. Every piece but
// the last must have an even length, because an odd final byte counts as the high half of a word.
std::uint64_t checksumAdd(std::span<const std::uint8_t> data, std::uint64_t sum) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 4) {
    sum += std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    p += 4;
    n -= 4;
  }
  // Fold 32-bit words into 16-bit halves: the one's-complement sum is the same.
  sum = (sum >> 32) + ((sum >> 16) & 0xffff) + (sum & 0xffff);
  if (n >= 2) {
    sum += load16(p);
    p += 2;
    n -= 2;
  }
  if (n) sum += std::uint16_t(p[0] << 8);
  return sum;
}

// Repeats because folding can carry again: 0x1ffff becomes 0x10000 and then 1.
std::uint16_t checksumFold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(sum);
}

bool splitPacket(const VnetHeader& hdr, std::span<std::uint8_t> packet, std::size_t mtu,
                 const std::function<void(std::span<const std::uint8_t>)>& emit) {
  std::uint8_t* p = packet.data();
  std::size_t len = packet.size();
  std::uint8_t gso = hdr.gsoType & ~VnetHeader::kGsoEcn;
  if (gso == VnetHeader::kGsoNone) {
    if (hdr.flags & VnetHeader::kNeedsChecksum) {
      std::size_t start = hdr.checksumStart, field = start + hdr.checksumOffset;
      if (start >= len || field + 2 > len) return false;
      // The field holds the pseudo-header sum; the sum over the rest completes it.
      std::uint16_t c = std::uint16_t(~checksumFold(checksumAdd({p + start, len - start}, 0)));
      store16(p + field, c);
    }
    emit({p, len});
    return true;
  }
  if (gso == VnetHeader::kGsoUdpL4) return splitUdp(hdr, packet, mtu, emit);
  if (gso != VnetHeader::kGsoTcp4 && gso != VnetHeader::kGsoTcp6) return false;
  bool v6 = gso == VnetHeader::kGsoTcp6;
  std::size_t ipLen = hdr.checksumStart;
  if (len < 1 || (v6 ? (p[0] >> 4) != 6 : (p[0] >> 4) != 4)) return false;
  if (ipLen < (v6 ? 40u : 20u) || ipLen + 20 > len) return false;
  std::size_t tcpLen = std::size_t(p[ipLen + 12] >> 4) * 4;
  std::size_t headers = ipLen + tcpLen;
  if (tcpLen < 20 || headers > len) return false;
  std::size_t mss = hdr.gsoSize;
  if (mss == 0) return false;
  if (headers + mss > mtu) mss = mtu - headers;
  std::size_t payload = len - headers;
  std::uint32_t seq = std::uint32_t(load16(p + ipLen + 4)) << 16 | load16(p + ipLen + 6);
  std::uint16_t id = v6 ? 0 : load16(p + 4);
  std::uint8_t flags = p[ipLen + 13];
  std::vector<std::uint8_t> seg(headers + mss);
  for (std::size_t off = 0, i = 0; off < payload || (payload == 0 && i == 0); off += mss, ++i) {
    std::size_t chunk = std::min(mss, payload - off);
    bool last = off + chunk >= payload;
    seg.resize(headers + chunk);
    std::memcpy(seg.data(), p, headers);
    std::memcpy(seg.data() + headers, p + headers + off, chunk);
    std::uint8_t* s = seg.data();
    setSegmentIp(s, v6, ipLen, headers + chunk, id, i);
    std::uint8_t* tcp = s + ipLen;
    std::uint32_t sq = seq + std::uint32_t(off);
    store16(tcp + 4, std::uint16_t(sq >> 16));
    store16(tcp + 6, std::uint16_t(sq));
    std::uint8_t f = flags;
    if (!last) f &= std::uint8_t(~0x09);  // FIN and PSH only on the last segment
    if (i > 0) f &= std::uint8_t(~0x80);  // CWR only on the first
    tcp[13] = f;
    store16(tcp + 16, 0);
    std::uint64_t sum = pseudoHeader(s, v6, tcpLen + chunk);
    sum = checksumAdd({tcp, tcpLen + chunk}, sum);
    store16(tcp + 16, std::uint16_t(~checksumFold(sum)));
    emit(seg);
    if (payload == 0) break;
  }
  return true;
}

std::uint32_t flowHash(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  std::size_t addrOff, addrLen, ipLen;
  std::uint8_t proto;
  int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    addrOff = 12, addrLen = 4, ipLen = std::size_t(p[0] & 0x0f) * 4, proto = p[9];
    if (load16(p.data() + 6) & 0x1fff) ipLen = 0;  // a later fragment carries no ports
  } else if (version == 6 && p.size() >= 40) {
    addrOff = 8, addrLen = 16, ipLen = 40, proto = p[6];
  } else {
    return 0;
  }
  // FNV-1a over the lesser then the greater endpoint: the same value both ways.
  auto mix = [](std::uint32_t h, const std::uint8_t* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 16777619u;
    return h;
  };
  const std::uint8_t* a = p.data() + addrOff;
  const std::uint8_t* b = a + addrLen;
  std::uint8_t portA[2] = {}, portB[2] = {};
  if ((proto == 6 || proto == 17) && ipLen && p.size() >= ipLen + 4) {
    std::memcpy(portA, p.data() + ipLen, 2);
    std::memcpy(portB, p.data() + ipLen + 2, 2);
  }
  int order = std::memcmp(a, b, addrLen);
  if (order > 0 || (order == 0 && std::memcmp(portA, portB, 2) > 0)) {
    std::swap(a, b);
    std::swap(portA, portB);
  }
  std::uint32_t h = mix(2166136261u, &proto, 1);
  h = mix(h, a, addrLen);
  h = mix(h, portA, 2);
  h = mix(h, b, addrLen);
  h = mix(h, portB, 2);
  return h ? h : 1;
}

namespace {

// Whether two packets of one family carry the same addresses and the IP fields that must
// match for them to be joined (all but length, id and checksum).
bool sameIpFields(const std::uint8_t* a, const std::uint8_t* b, bool v6) {
  if (v6) return std::memcmp(a, b, 4) == 0 && std::memcmp(a + 6, b + 6, 34) == 0;
  return a[1] == b[1] && a[6] == b[6] && a[8] == b[8] && std::memcmp(a + 12, b + 12, 8) == 0;
}

// Header lengths of a plain TCP packet that may be coalesced: IPv4 without options or
// fragments, or IPv6 with TCP as the next header; only ACK (and PSH) set; some payload.
bool plainTcp(std::span<const std::uint8_t> p, bool& v6, std::size_t& ipLen, std::size_t& headers) {
  if (p.size() < 40) return false;
  int version = p[0] >> 4;
  if (version == 4) {
    // The mask 0x3fff covers the more-fragments bit and the fragment offset; the don't-fragment
    // bit may be set.
    if ((p[0] & 0x0f) != 5 || p[9] != 6 || (load16(p.data() + 6) & 0x3fff) != 0) return false;
    // The header's length must match the span exactly, or trailing bytes would be merged into the
    // stream as payload.
    if (load16(p.data() + 2) != p.size()) return false;
    v6 = false;
    ipLen = 20;
  } else if (version == 6) {
    if (p.size() < 60 || p[6] != 6 || std::size_t(load16(p.data() + 4)) + 40 != p.size()) return false;
    v6 = true;
    ipLen = 40;
  } else {
    return false;
  }
  std::size_t tcpLen = std::size_t(p[ipLen + 12] >> 4) * 4;
  headers = ipLen + tcpLen;
  std::uint8_t flags = p[ipLen + 13];
  return tcpLen >= 20 && headers < p.size() && (flags & ~0x18) == 0 && (flags & 0x10);
}

}  // namespace

// Copies the packet, whose payload size becomes the segment size of the group. On false no group
// is active, and the caller has to write the packet by itself.
bool TcpCoalescer::start(std::span<const std::uint8_t> packet) {
  count_ = 0;
  if (!plainTcp(packet, v6_, ipLen_, headers_)) return false;
  std::memcpy(buf_.data(), packet.data(), packet.size());
  size_ = packet.size();
  segment_ = packet.size() - headers_;
  const std::uint8_t* tcp = packet.data() + ipLen_;
  nextSeq_ = (std::uint32_t(load16(tcp + 4)) << 16 | load16(tcp + 6)) + std::uint32_t(segment_);
  // PSH marks the end of a burst, so such a packet opens a group that takes no more segments.
  closed_ = (tcp[13] & 0x08) != 0;
  count_ = 1;
  return true;
}

bool TcpCoalescer::append(std::span<const std::uint8_t> packet) {
  if (!count_ || closed_ || count_ >= kMaxSegments) return false;
  bool v6;
  std::size_t ipLen, headers;
  if (!plainTcp(packet, v6, ipLen, headers) || v6 != v6_ || headers != headers_) return false;
  std::size_t payload = packet.size() - headers;
  if (payload > segment_ || size_ + payload > kMaxSize) return false;
  const std::uint8_t* a = buf_.data();
  const std::uint8_t* b = packet.data();
  if (!sameIpFields(a, b, v6)) return false;
  const std::uint8_t* ta = a + ipLen;
  const std::uint8_t* tb = b + ipLen;
  // Same ports, same ack, window and options; the sequence continues.
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 5) != 0 ||
      std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 20, tb + 20, headers - ipLen - 20) != 0)
    return false;
  std::uint32_t seq = std::uint32_t(load16(tb + 4)) << 16 | load16(tb + 6);
  if (seq != nextSeq_) return false;
  std::memcpy(buf_.data() + size_, b + headers, payload);
  size_ += payload;
  nextSeq_ += std::uint32_t(payload);
  ++count_;
  if (payload < segment_ || (tb[13] & 0x08)) {
    buf_[ipLen_ + 13] |= tb[13] & 0x08;
    closed_ = true;
  }
  return true;
}

std::span<const std::uint8_t> TcpCoalescer::finish(VnetHeader& hdr) {
  std::uint8_t* p = buf_.data();
  hdr = VnetHeader{};
  if (count_ > 1) {
    setSegmentIp(p, v6_, ipLen_, size_, v6_ ? 0 : load16(p + 4), 0);
    // The stack completes the checksum from the pseudo-header sum left in the field.
    std::size_t transport = size_ - ipLen_;
    store16(p + ipLen_ + 16, checksumFold(pseudoHeader(p, v6_, transport)));
    hdr.flags = VnetHeader::kNeedsChecksum;
    hdr.gsoType = v6_ ? VnetHeader::kGsoTcp6 : VnetHeader::kGsoTcp4;
    hdr.headerLength = std::uint16_t(headers_);
    hdr.gsoSize = std::uint16_t(segment_);
    hdr.checksumStart = std::uint16_t(ipLen_);
    hdr.checksumOffset = 16;
  }
  count_ = 0;
  return {p, size_};
}

namespace {

// Header length of a plain UDP datagram that may be coalesced: IPv4 without options or
// fragments, or IPv6 with UDP as the next header; lengths that agree; some payload.
bool plainUdp(std::span<const std::uint8_t> p, bool& v6, std::size_t& ipLen) {
  if (p.size() < 29) return false;
  const int version = p[0] >> 4;
  if (version == 4) {
    if ((p[0] & 0x0f) != 5 || p[9] != kUdp || (load16(p.data() + 6) & 0x3fff) != 0) return false;
    if (load16(p.data() + 2) != p.size()) return false;
    v6 = false;
    ipLen = 20;
  } else if (version == 6) {
    if (p.size() < 49 || p[6] != kUdp || std::size_t(load16(p.data() + 4)) + 40 != p.size()) return false;
    v6 = true;
    ipLen = 40;
  } else {
    return false;
  }
  return load16(p.data() + ipLen + 4) == p.size() - ipLen && p.size() > ipLen + 8;
}

}  // namespace

bool UdpCoalescer::start(std::span<const std::uint8_t> packet) {
  count_ = 0;
  if (!plainUdp(packet, v6_, ipLen_)) return false;
  std::memcpy(buf_.data(), packet.data(), packet.size());
  size_ = packet.size();
  segment_ = packet.size() - ipLen_ - 8;
  closed_ = false;
  count_ = 1;
  return true;
}

bool UdpCoalescer::append(std::span<const std::uint8_t> packet) {
  if (!count_ || closed_ || count_ >= kMaxSegments) return false;
  bool v6;
  std::size_t ipLen;
  if (!plainUdp(packet, v6, ipLen) || v6 != v6_ || ipLen != ipLen_) return false;
  const std::size_t payload = packet.size() - ipLen - 8;
  if (payload > segment_ || size_ + payload > kMaxSize) return false;
  const std::uint8_t* a = buf_.data();
  const std::uint8_t* b = packet.data();
  if (!sameIpFields(a, b, v6) || std::memcmp(a + ipLen, b + ipLen, 4) != 0) return false;  // and ports
  std::memcpy(buf_.data() + size_, b + ipLen + 8, payload);
  size_ += payload;
  ++count_;
  if (payload < segment_) closed_ = true;
  return true;
}

std::span<const std::uint8_t> UdpCoalescer::finish(VnetHeader& hdr) {
  std::uint8_t* p = buf_.data();
  hdr = VnetHeader{};
  if (count_ > 1) {
    setSegmentIp(p, v6_, ipLen_, size_, v6_ ? 0 : load16(p + 4), 0);
    const std::size_t transport = size_ - ipLen_;
    store16(p + ipLen_ + 4, std::uint16_t(transport));
    // The stack gives each datagram its checksum from the pseudo-header sum left here.
    store16(p + ipLen_ + 6, checksumFold(pseudoHeader(p, v6_, transport, kUdp)));
    hdr.flags = VnetHeader::kNeedsChecksum;
    hdr.gsoType = VnetHeader::kGsoUdpL4;
    hdr.headerLength = std::uint16_t(ipLen_ + 8);
    hdr.gsoSize = std::uint16_t(segment_);
    hdr.checksumStart = std::uint16_t(ipLen_);
    hdr.checksumOffset = 6;
  }
  count_ = 0;
  return {p, size_};
}

}  // namespace korvane::engine
