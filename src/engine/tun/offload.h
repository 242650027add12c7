// Segmentation offload for TUN devices that hand over TCP and UDP super-packets (virtio-net
// header with GSO): splitting one into MTU-sized packets and completing partial checksums, and
// joining packets of one flow into a super-packet for the other direction. Pure functions are
// thread-safe; a coalescer is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace korvane::engine {

// The virtio-net header in front of every packet of a TUN device opened with IFF_VNET_HDR.
struct VnetHeader {
  static constexpr std::size_t kSize = 10;
  static constexpr std::uint8_t kNeedsChecksum = 1;
  static constexpr std::uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;
  static VnetHeader parse(const std::uint8_t* p);
};

// One's-complement sum of `data` added to `sum` (not folded).
std::uint64_t checksumAdd(std::span<const std::uint8_t> data, std::uint64_t sum);
std::uint16_t checksumFold(std::uint64_t sum);

// Splits the packet described by `hdr` into packets of at most `mtu` bytes with complete
// checksums, handing each to `emit` (which copies it). A packet without GSO is completed and
// emitted as is. False when the packet is malformed (nothing or part of it was emitted).
bool splitPacket(const VnetHeader& hdr, std::span<std::uint8_t> packet, std::size_t mtu,
                 const std::function<void(std::span<const std::uint8_t>)>& emit);

// A hash of the packet's flow (addresses, protocol and, for TCP and UDP, ports) that is the
// same in both directions, so a flow and its answers map to the same queue; 0 for a packet
// that is not IP.
std::uint32_t flowHash(std::span<const std::uint8_t> packet);

// Joins consecutive datagrams of one UDP flow (same addresses, ports and IP fields; every one
// as long as the first, the last maybe shorter) into one super-packet that the receiving stack
// splits again before any socket sees it, so a burst of small datagrams costs one write and
// one pass through the stack instead of one each. Not thread-safe.
class UdpCoalescer {
 public:
  static constexpr std::size_t kMaxSize = 65535;
  static constexpr std::size_t kMaxSegments = 64;
  bool start(std::span<const std::uint8_t> packet);
  bool append(std::span<const std::uint8_t> packet);
  bool active() const { return count_ > 0; }
  std::size_t count() const { return count_; }
  std::span<const std::uint8_t> finish(VnetHeader& hdr);

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kMaxSize);
  std::size_t size_ = 0;
  std::size_t count_ = 0;
  std::size_t ipLen_ = 0;
  std::size_t segment_ = 0;  // UDP payload of each datagram
  bool v6_ = false;
  bool closed_ = false;  // a shorter datagram ended it
};

// Joins consecutive segments of one TCP stream into a super-packet for a TUN device that
// takes GSO on write, so the receiving stack handles one packet per burst. Not thread-safe.
class TcpCoalescer {
 public:
  static constexpr std::size_t kMaxSize = 65535;
  static constexpr std::size_t kMaxSegments = 64;
  // Starts a group with `packet`; false when the packet cannot be coalesced at all.
  bool start(std::span<const std::uint8_t> packet);
  // Appends the next segment of the same stream; false when it does not continue the group.
  bool append(std::span<const std::uint8_t> packet);
  bool active() const { return count_ > 0; }
  std::size_t count() const { return count_; }
  // The group as one packet and the header that describes it; ends the group.
  std::span<const std::uint8_t> finish(VnetHeader& hdr);

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kMaxSize);
  std::size_t size_ = 0;
  std::size_t count_ = 0;
  std::size_t ipLen_ = 0;
  std::size_t headers_ = 0;
  std::size_t segment_ = 0;
  std::uint32_t nextSeq_ = 0;
  bool v6_ = false;
  bool closed_ = false;  // a shorter or PSH segment ended it
};

}  // namespace korvane::engine
