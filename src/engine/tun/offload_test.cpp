/*
 * Builds whole IP packets in memory and runs the splitter, the two coalescers and the flow hash
 * over them, for IPv4 and IPv6. The central checks are round trips: a super-packet is split and
 * its segments joined again, or datagrams are joined and then split, and the bytes must match.
 * Checksums are verified by separate helpers that sum the pseudo-header and the transport bytes,
 * though these still rest on checksumAdd and checksumFold. Other cases change one field of an
 * acceptable packet to show which rule refuses it.
 */
#include "engine/tun/offload.h"
#include "engine/tun/test_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvane::engine {
namespace {

using testing::udpPacket;

// Reads a big-endian field. The reader in offload.cpp has internal linkage, so the tests need
// their own.
std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// A TCP/IPv4 or IPv6 packet with `payload` bytes and a 12-byte timestamp option.
std::vector<std::uint8_t> tcpPacket(bool v6, std::size_t payload, std::uint32_t seq, std::uint8_t flags) {
  // The 32 bytes are the 20-byte TCP header plus 12 bytes of options, and must agree with the data
  // offset written below.
  std::size_t ip = v6 ? 40 : 20, tcp = 32;
  std::vector<std::uint8_t> p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte IP header. The coalescer refuses a packet whose
    // length field disagrees with its real size.
    p[4] = std::uint8_t((tcp + payload) >> 8);
    p[5] = std::uint8_t(tcp + payload);
    p[6] = 6;
    p[7] = 64;
    // The source is sixteen 0xfd bytes and the destination runs from 0x30 to 0x3f, so the two
    // differ and swapping them changes the packet.
    for (int i = 0; i < 32; ++i) p[8 + i] = std::uint8_t(i < 16 ? 0xfd : 0x20 + i);
  } else {
    p[0] = 0x45;
    // The IPv4 length counts the IP header too. Both checksum fields stay zero: the coalescer does
    // not look at them, and the splitter writes its own.
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    p[4] = 0x12;
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    std::uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(p.data() + 12, addrs, 8);
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = 0x1f; t[1] = 0x90; t[2] = 0xc3; t[3] = 0x50;
  t[4] = std::uint8_t(seq >> 24); t[5] = std::uint8_t(seq >> 16); t[6] = std::uint8_t(seq >> 8); t[7] = std::uint8_t(seq);
  t[11] = 99;  // ack
  // The high nibble is the data offset in 4-byte words: 8 * 4 = 32.
  t[12] = 0x80;
  t[13] = flags;
  t[14] = 0x01;
  t[20] = 1; t[21] = 1; t[22] = 8; t[23] = 10; t[27] = 5;  // NOP NOP timestamp
  // The bytes vary with position, so a piece copied from the wrong offset shows up when payloads
  // are compared.
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = std::uint8_t(seq + i * 31);
  return p;
}

// Unfolded pseudo-header sum: the addresses, protocol 6 and the length of TCP header plus payload.
std::uint64_t pseudo(const std::vector<std::uint8_t>& p, bool v6) {
  std::size_t ip = v6 ? 40 : 20;
  return checksumAdd(v6 ? std::span(p.data() + 8, 32) : std::span(p.data() + 12, 8), 0) + 6 + (p.size() - ip);
}

bool tcpChecksumValid(const std::vector<std::uint8_t>& p, bool v6) {
  std::size_t ip = v6 ? 40 : 20;
  // The stored checksum is the complement of the sum of everything else, so a sum that includes it
  // folds to all ones.
  return checksumFold(checksumAdd({p.data() + ip, p.size() - ip}, pseudo(p, v6))) == 0xffff;
}

TEST(Offload, SplitsSuperPacketIntoValidSegments) {
  for (bool v6 : {false, true}) {
    auto big = tcpPacket(v6, 20000, 1000, 0x18);  // ACK|PSH
    std::size_t ip = v6 ? 40 : 20;
    // As the kernel hands it over: the checksum field holds the pseudo-header sum only.
    std::uint16_t partial = checksumFold(pseudo(big, v6));
    // The split zeroes this field in each segment and computes it afresh, so the value written
    // here matters only for the comparison at the end of the test.
    big[ip + 16] = std::uint8_t(partial >> 8);
    big[ip + 17] = std::uint8_t(partial);
    // For IPv6, 40 + 32 + 1208 is exactly the MTU of 1280, and for IPv4 the total is 1260, so the
    // segment size is not reduced in either case.
    VnetHeader hdr{VnetHeader::kNeedsChecksum, v6 ? VnetHeader::kGsoTcp6 : VnetHeader::kGsoTcp4,
                   std::uint16_t(ip + 32), 1208, std::uint16_t(ip), 16};
    std::vector<std::vector<std::uint8_t>> segs;
    // The callback must copy, because the splitter reuses one buffer for all the segments.
    ASSERT_TRUE(splitPacket(hdr, big, 1280, [&](auto s) { segs.emplace_back(s.begin(), s.end()); }));
    // Rounded up: 16 full segments carry 19328 bytes and a 17th carries the last 672.
    ASSERT_EQ(segs.size(), (20000 + 1207) / 1208);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      auto& s = segs[i];
      EXPECT_LE(s.size(), 1280u);
      EXPECT_TRUE(tcpChecksumValid(s, v6)) << i;
      if (!v6) {
        EXPECT_EQ(checksumFold(checksumAdd({s.data(), 20}, 0)), 0xffff) << i;
      }
      std::uint32_t seq = std::uint32_t(load16(s.data() + ip + 4)) << 16 | load16(s.data() + ip + 6);
      EXPECT_EQ(seq, 1000 + i * 1208);
      EXPECT_EQ(s[ip + 13], i + 1 == segs.size() ? 0x18 : 0x10);  // PSH only on the last
      joined.insert(joined.end(), s.begin() + std::ptrdiff_t(ip + 32), s.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), big.begin() + std::ptrdiff_t(ip + 32)));

    // And back: the segments coalesce into one packet carrying the same bytes.
    TcpCoalescer c;
    // Only the last segment is short and has PSH, so the group stays open until it joins. The IPv4
    // ids differ between segments, which the coalescer ignores.
    ASSERT_TRUE(c.start(segs[0]));
    for (std::size_t i = 1; i < segs.size(); ++i) ASSERT_TRUE(c.append(segs[i])) << i;
    VnetHeader out;
    auto whole = c.finish(out);
    EXPECT_EQ(out.gsoSize, 1208);
    EXPECT_EQ(out.checksumStart, ip);
    std::vector<std::uint8_t> w(whole.begin(), whole.end());
    ASSERT_EQ(w.size(), big.size());
    EXPECT_TRUE(std::equal(w.begin() + std::ptrdiff_t(ip + 32), w.end(), big.begin() + std::ptrdiff_t(ip + 32)));
    EXPECT_EQ(w[ip + 16], big[ip + 16]);  // the same pseudo-header sum the kernel wrote
    EXPECT_EQ(w[ip + 17], big[ip + 17]);
  }
}

TEST(Offload, CompletesPartialChecksumWithoutGso) {
  auto p = tcpPacket(false, 333, 5, 0x18);
  std::uint16_t partial = checksumFold(pseudo(p, false));
  // The TCP checksum is at byte 20 + 16 = 36, the position that the header below gives as start
  // and offset.
  p[36] = std::uint8_t(partial >> 8);
  p[37] = std::uint8_t(partial);
  VnetHeader hdr{VnetHeader::kNeedsChecksum, VnetHeader::kGsoNone, 0, 0, 20, 16};
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(splitPacket(hdr, p, 1280, [&](auto s) { got.assign(s.begin(), s.end()); }));
  EXPECT_TRUE(tcpChecksumValid(got, false));
}

TEST(Offload, CoalescerRefusesWhatDoesNotContinueTheStream) {
  auto a = tcpPacket(false, 1000, 1, 0x10);
  TcpCoalescer c;
  ASSERT_TRUE(c.start(a));
  // The group expects sequence 1 + 1000 = 1001 next. A refused append leaves the group unchanged,
  // so one coalescer serves all these cases.
  EXPECT_FALSE(c.append(tcpPacket(false, 1000, 5000, 0x10)));  // a gap
  EXPECT_FALSE(c.append(tcpPacket(false, 1200, 1001, 0x10)));  // longer than the first
  EXPECT_FALSE(c.append(tcpPacket(true, 1000, 1001, 0x10)));   // another family
  // 0x12 is SYN with ACK; flags other than ACK and PSH keep a packet out of a group.
  auto syn = tcpPacket(false, 1000, 1001, 0x12);
  EXPECT_FALSE(c.append(syn));
  ASSERT_TRUE(c.append(tcpPacket(false, 400, 1001, 0x10)));    // shorter: joins and closes
  // 1401 is the right next sequence, so only the closed group can refuse this one.
  EXPECT_FALSE(c.append(tcpPacket(false, 400, 1401, 0x10)));
  EXPECT_EQ(c.count(), 2u);
  EXPECT_FALSE(TcpCoalescer().start(syn));
  EXPECT_FALSE(TcpCoalescer().start(tcpPacket(false, 0, 1, 0x10)));  // a bare ACK stays alone
}


// The reverse of a TCP packet built by tcpPacket: addresses and ports swapped.
std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> p, bool v6) {
  // Offset and length of the source address; the destination follows it directly. Checksums need
  // no update, as the hash does not read them.
  std::size_t ip = v6 ? 40 : 20, off = v6 ? 8 : 12, len = v6 ? 16 : 4;
  std::swap_ranges(p.begin() + std::ptrdiff_t(off), p.begin() + std::ptrdiff_t(off + len),
                   p.begin() + std::ptrdiff_t(off + len));
  std::swap_ranges(p.begin() + std::ptrdiff_t(ip), p.begin() + std::ptrdiff_t(ip + 2), p.begin() + std::ptrdiff_t(ip + 2));
  return p;
}

TEST(Offload, FlowHashIsTheSameBothWaysAndTellsFlowsApart) {
  for (bool v6 : {false, true}) {
    auto a = tcpPacket(v6, 100, 1, 0x10);
    std::uint32_t h = flowHash(a);
    // Zero is kept for packets that are not IP; a flow whose hash comes out as zero gets 1
    // instead.
    EXPECT_NE(h, 0u);
    EXPECT_EQ(flowHash(reversed(a, v6)), h) << "an answer maps to its flow's queue";
    EXPECT_EQ(flowHash(tcpPacket(v6, 900, 77, 0x18)), h) << "other segments of the same flow";
    auto otherPort = a;
    otherPort[(v6 ? 40 : 20) + 1] ^= 1;
    EXPECT_NE(flowHash(otherPort), h);
    auto udp = a;
    udp[v6 ? 6 : 9] = 17;
    EXPECT_NE(flowHash(udp), h);
    auto icmp = a;
    icmp[v6 ? 6 : 9] = v6 ? 58 : 1;
    auto icmpOtherBytes = icmp;
    icmpOtherBytes[(v6 ? 40 : 20) + 1] ^= 1;  // not ports for ICMP: the flow is the addresses
    EXPECT_EQ(flowHash(icmpOtherBytes), flowHash(icmp));
  }
  EXPECT_EQ(flowHash({}), 0u);
  // The high nibble of the first byte gives version 1, which is neither 4 nor 6.
  std::vector<std::uint8_t> junk = {0x10, 1, 2, 3};
  EXPECT_EQ(flowHash(junk), 0u);
  auto shortV4 = tcpPacket(false, 0, 1, 0x10);
  // One byte short of the smallest IPv4 header.
  shortV4.resize(19);
  EXPECT_EQ(flowHash(shortV4), 0u);
}

TEST(Offload, UdpDatagramsOfOneFlowJoinAndSplitBackToTheSameBytes) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // Runs of full datagrams, ending with a shorter one or not, and the largest group.
    for (std::size_t n : {2u, 5u, 64u}) {
      // 100 is a full last datagram, which leaves the group open; 37 and 1 close it.
      for (std::size_t last : {100u, 37u, 1u}) {
        std::vector<std::vector<std::uint8_t>> in;
        for (std::size_t i = 0; i < n; ++i) in.push_back(udpPacket(v6, i + 1 == n ? last : 100, std::uint16_t(700 + i)));
        UdpCoalescer c;
        ASSERT_TRUE(c.start(in[0]));
        for (std::size_t i = 1; i < n; ++i) ASSERT_TRUE(c.append(in[i])) << i;
        VnetHeader hdr;
        auto joined = c.finish(hdr);
        EXPECT_EQ(hdr.gsoType, VnetHeader::kGsoUdpL4);
        EXPECT_EQ(hdr.gsoSize, 100);
        EXPECT_FALSE(c.active());
        // What the receiving stack does with the super-packet, done here by the read side's split.
        std::vector<std::uint8_t> copy(joined.begin(), joined.end());
        std::vector<std::vector<std::uint8_t>> out;
        ASSERT_TRUE(splitPacket(hdr, copy, 1420, [&](auto seg) { out.emplace_back(seg.begin(), seg.end()); }));
        // Equality covers the headers too. The split numbers IPv4 ids upwards from the first and
        // writes new checksums, so the inputs must already have consecutive ids and complete
        // checksums.
        EXPECT_EQ(out, in) << n << " datagrams, the last of " << last;
      }
    }
  }
}

TEST(Offload, UdpCoalescerKeepsFlowsAndOddDatagramsApart) {
  auto a = udpPacket(false, 100, 1);
  auto withOptions = udpPacket(false, 100, 2);
  // A header length of 6 words means options are present; only 5 is accepted.
  withOptions[0] = 0x46;
  auto fragment = udpPacket(false, 100, 2);
  fragment[6] |= 0x20;  // more fragments
  auto badLength = udpPacket(false, 100, 2);
  // Byte 25 is the low byte of the UDP length, at 20 + 5.
  badLength[25] ^= 1;  // the UDP length disagrees with the IP length
  auto otherTtl = udpPacket(false, 100, 2);
  otherTtl[8] = 3;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> next;
  } refused[] = {
      {"another port", udpPacket(false, 100, 2, 53)},
      {"longer than the first", udpPacket(false, 120, 2)},
      {"another family", udpPacket(true, 100, 2)},
      {"IP options", withOptions},
      {"a fragment", fragment},
      {"lengths that disagree", badLength},
      {"another TTL", otherTtl},
      {"TCP", tcpPacket(false, 100, 1, 0x10)},
  };
  for (const auto& c : refused) {
    UdpCoalescer u;
    ASSERT_TRUE(u.start(a));
    EXPECT_FALSE(u.append(c.next)) << c.what;
  }
  for (const auto& bad : {withOptions, fragment, badLength, udpPacket(false, 0, 1)})
    EXPECT_FALSE(UdpCoalescer().start(bad)) << "an odd or empty datagram stays alone";
  UdpCoalescer u;
  ASSERT_TRUE(u.start(a));
  ASSERT_TRUE(u.append(udpPacket(false, 40, 2)));  // shorter: joins and closes the group
  EXPECT_FALSE(u.append(udpPacket(false, 40, 3)));
  UdpCoalescer full;
  ASSERT_TRUE(full.start(a));
  // UDP has no sequence to follow, so the same datagram can be appended again and again. The group
  // takes 63 more after the first, far below the size limit.
  for (std::size_t i = 1; i < UdpCoalescer::kMaxSegments; ++i) ASSERT_TRUE(full.append(a));
  EXPECT_FALSE(full.append(a)) << "a group holds at most " << UdpCoalescer::kMaxSegments;
  UdpCoalescer big;
  auto large = udpPacket(false, 1400, 1);
  ASSERT_TRUE(big.start(large));
  std::size_t joined = 1;
  while (big.append(large)) ++joined;
  // Here size is the limit, not the count: (65535 - 1428) / 1400 gives 45 more after the first, so
  // 46 in all, below 64.
  EXPECT_EQ(joined, 1 + (UdpCoalescer::kMaxSize - large.size()) / 1400) << "as many as fit in 64 KiB";
  VnetHeader hdr;
  EXPECT_LE(big.finish(hdr).size(), UdpCoalescer::kMaxSize);
}

bool udpChecksumValid(const std::vector<std::uint8_t>& p, bool v6) {
  std::size_t ip = v6 ? 40 : 20;
  std::uint64_t pseudo = checksumAdd(v6 ? std::span(p.data() + 8, 32) : std::span(p.data() + 12, 8), 0) + 17 + (p.size() - ip);
  return checksumFold(checksumAdd({p.data() + ip, p.size() - ip}, pseudo)) == 0xffff;
}

TEST(Offload, SplitsAUdpSuperPacketFromTheStack) {
  // A sender with UDP_SEGMENT: one super-packet whose checksum field holds the pseudo-header
  // sum, split into datagrams that each carry a full checksum.
  for (bool v6 : {false, true}) {
    std::vector<std::vector<std::uint8_t>> in;
    for (std::uint16_t i = 0; i < 3; ++i) in.push_back(udpPacket(v6, i == 2 ? 500 : 1200, std::uint16_t(9 + i)));
    UdpCoalescer c;
    ASSERT_TRUE(c.start(in[0]));
    ASSERT_TRUE(c.append(in[1]));
    ASSERT_TRUE(c.append(in[2]));
    VnetHeader hdr;
    auto joined = c.finish(hdr);
    // finish returns a read-only view into the coalescer's buffer, while splitPacket takes a
    // writable span.
    std::vector<std::uint8_t> copy(joined.begin(), joined.end());
    std::vector<std::vector<std::uint8_t>> out;
    // A smaller MTU than the sender's segments cuts them to fit.
    ASSERT_TRUE(splitPacket(hdr, copy, 1000, [&](auto seg) { out.emplace_back(seg.begin(), seg.end()); }));
    const std::size_t room = 1000 - (v6 ? 48 : 28);
    // The 2900 payload bytes are cut by the room left in each packet: 972 bytes for IPv4 gives 3
    // packets, 952 for IPv6 gives 4.
    EXPECT_EQ(out.size(), (2 * 1200 + 500 + room - 1) / room);
    for (const auto& seg : out) {
      EXPECT_LE(seg.size(), 1000u);
      EXPECT_TRUE(udpChecksumValid(seg, v6));
    }
    VnetHeader broken = hdr;
    // With a segment size of zero the split would never advance, so it is refused before anything
    // is emitted.
    broken.gsoSize = 0;
    EXPECT_FALSE(splitPacket(broken, copy, 1000, [](auto) {}));
    broken = hdr;
    // The checksum start doubles as the IP header length, and 2 is below the minimum of either
    // family.
    broken.checksumStart = 2;
    EXPECT_FALSE(splitPacket(broken, copy, 1000, [](auto) {}));
  }
}

}  // namespace
}  // namespace korvane::engine
