// Packets for the TUN offload tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/tun/offload.h"

namespace korvane::engine::testing {

// A UDP/IPv4 or IPv6 datagram with `payload` bytes, IPv4 id `id`, and a valid checksum.
inline std::vector<std::uint8_t> udpPacket(bool v6, std::size_t payload, std::uint16_t id, std::uint16_t dport = 5201) {
  std::size_t ip = v6 ? 40 : 20;
  std::vector<std::uint8_t> p(ip + 8 + payload);
  auto put16 = [&](std::size_t at, std::size_t v) {
    p[at] = std::uint8_t(v >> 8);
    p[at + 1] = std::uint8_t(v);
  };
  if (v6) {
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, IPv4 the whole packet: 100 payload bytes
    // give 108 here, 128 below.
    put16(4, 8 + payload);
    p[6] = 17;
    p[7] = 64;
    // The source is sixteen 0xfd bytes; the destination runs from 0x30 to 0x3f.
    for (int i = 0; i < 32; ++i) p[8 + i] = std::uint8_t(i < 16 ? 0xfd : 0x20 + i);
  } else {
    p[0] = 0x45;
    put16(2, p.size());
    put16(4, id);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 17;
    std::uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(p.data() + 12, addrs, 8);
    // Comes after the other header fields because the sum covers them, with its own two bytes
    // still zero.
    put16(10, std::uint16_t(~checksumFold(checksumAdd({p.data(), 20}, 0))));
  }
  put16(ip, 40000);
  put16(ip + 2, dport);
  put16(ip + 4, 8 + payload);
  for (std::size_t i = 0; i < payload; ++i) p[ip + 8 + i] = std::uint8_t(id * 7 + i * 13);
  // Addresses, protocol 17 and UDP length seed the sum over the datagram.
  std::uint64_t pseudo = checksumAdd(v6 ? std::span(p.data() + 8, 32) : std::span(p.data() + 12, 8), 0) + 17 + 8 + payload;
  std::uint16_t c = std::uint16_t(~checksumFold(checksumAdd({p.data() + ip, 8 + payload}, pseudo)));
  // In UDP a zero field means no checksum, so a computed zero is sent as 0xffff.
  put16(ip + 6, c ? c : 0xffff);
  return p;
}

}  // namespace korvane::engine::testing
