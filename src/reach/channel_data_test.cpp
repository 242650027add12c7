/*
 * Tests the ChannelData codec, the cutting of a relay's TCP stream and the sorting of datagrams
 * that share one socket. The codec tests feed encoder output back to the parser and try malformed
 * bytes; the stream test offers growing prefixes of a frame. The classifier tests use made-up
 * WireGuard messages, many with STUN's cookie in place, to show that they are not mistaken for the
 * other kinds.
 */
#include "reach/channel_data.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reach/classify.h"
#include "reach/stun.h"
#include "reach/testing/rfc5769.h"

namespace korvane::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ChannelData, RoundTripsOverDatagramsAndStreams) {
  // The sizes sit around the 4-byte padding steps and at both ends: nothing to carry, and the
  // largest length two bytes can hold.
  for (std::size_t size : {0u, 1u, 3u, 4u, 5u, 1420u, 65535u}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (stream ? " stream" : " datagram"));
      auto framed = encodeChannelData(0x4000, payload, stream);
      ASSERT_TRUE(framed);
      // Five bytes of payload make 9 bytes as a datagram and 12 in a stream.
      EXPECT_EQ(framed->size(), 4 + (stream ? (size + 3) / 4 * 4 : size));
      auto back = parseChannelData(*framed, stream);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->channel, 0x4000);
      EXPECT_EQ(Bytes(back->data.begin(), back->data.end()), payload);
      // A datagram may come padded or not; both read the same.
      if (stream) {
        EXPECT_TRUE(parseChannelData(*framed, false));
      }
      if (stream && framed->size() <= 0xFFFF) {
        EXPECT_EQ(*streamFrameSize(*framed), framed->size());
      }
    }
  }
}

// The expected text names the check that refused each case, so a frame turned away for another
// reason fails the test.
TEST(ChannelData, MalformedFramesAreRefused) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool stream;
    std::string reason;
  } cases[] = {
      {"3 bytes", {0x40, 0, 0}, false, "shorter than the 4-byte header"},
      {"channel below the range", {0x3F, 0xFF, 0, 0}, false, "channel 0x3FFF is not from 0x4000"},
      {"channel above the range", {0x80, 0x00, 0, 0}, false, "channel 0x8000"},
      {"length past the end", {0x40, 0x01, 0, 5, 1, 2, 3, 4}, false, "length 5 runs past the 4 bytes"},
      {"more than padding after it", {0x40, 0x01, 0, 1, 1, 0, 0, 0, 0}, false, "5 bytes follow a length of 1"},
      {"stream frame without its padding", {0x40, 0x01, 0, 1, 1}, true, "1 bytes follow a length of 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseChannelData(c.bytes, c.stream);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().contains(c.reason)) << r.error().message();
  }
  EXPECT_FALSE(encodeChannelData(0x3FFF, Bytes{}));
  EXPECT_FALSE(encodeChannelData(0x4000, Bytes(65536)));
  // Older relays may bind up to 0x7FFF.
  EXPECT_TRUE(encodeChannelData(0x7FFF, Bytes{1}));
}

TEST(RelayStream, CutsFramesOrSaysItIsOutOfStep) {
  const Bytes stun = *bindingRequest(TransactionId{1});
  const Bytes channel = *encodeChannelData(0x4001, Bytes{1, 2, 3, 4, 5}, true);
  // With fewer than 20 bytes the answer must be that more is needed, not an error, because the
  // header is not complete.
  for (std::size_t n = 0; n < 20; ++n) {
    auto r = streamFrameSize(std::span(stun).first(n));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << n;
  }
  EXPECT_EQ(*streamFrameSize(stun), stun.size());
  for (std::size_t n = 0; n < 4; ++n) EXPECT_FALSE(*streamFrameSize(std::span(channel).first(n)));
  // The four header bytes are enough: 4 plus 5 bytes of data padded to 8 gives 12, before the data
  // has come.
  EXPECT_EQ(*streamFrameSize(std::span(channel).first(4)), 12u);

  Bytes noCookie = stun;
  noCookie[4] = 0;
  Bytes oddLength = stun;
  oddLength[3] = 2;
  // A first byte of 0x80 or 0xC0 belongs to neither kind, so a single byte is enough for an error;
  // the other two need the full STUN header.
  for (const Bytes& bad : {Bytes{0x80}, Bytes{0xC0, 0}, noCookie, oddLength}) {
    EXPECT_FALSE(streamFrameSize(bad));
  }
}

// A WireGuard message of the given type and size as the network may bring it: the type byte,
// three zero bytes, then anything (here the magic cookie where STUN keeps it, the worst case).
Bytes wireguard(std::uint8_t type, std::size_t size, std::mt19937& rng) {
  Bytes m(size);
  for (auto& b : m) b = static_cast<std::uint8_t>(rng());
  m[0] = type;
  // Read as STUN, bytes 2 and 3 are the length, so zeros here claim a message of exactly 20 bytes.
  m[1] = m[2] = m[3] = 0;
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  return m;
}

TEST(Classify, SortsTheSharedSocketsDatagrams) {
  std::mt19937 rng(19);
  Bytes badLength = testing::kIPv4Response;
  // Adding 4 keeps the length a multiple of 4, so it is the comparison with the real size that
  // must refuse it.
  badLength[3] += 4;
  Bytes topBit = testing::kIPv4Response;
  // A first byte of 0x80 or above is outside the range of both STUN and ChannelData, so the
  // message falls through to WireGuard.
  topBit[0] |= 0x80;
  struct Case {
    std::string name;
    Bytes bytes;
    DatagramKind kind;
  } cases[] = {
      {"binding request", *bindingRequest(TransactionId{1}), DatagramKind::stun},
      {"binding response", testing::kIPv4Response, DatagramKind::stun},
      {"long-term request", testing::kLongTermRequest, DatagramKind::stun},
      {"STUN with a wrong length", badLength, DatagramKind::wireguard},
      {"STUN with a top bit set", topBit, DatagramKind::wireguard},
      {"STUN cut short", Bytes(testing::kIPv4Response.begin(), testing::kIPv4Response.end() - 4), DatagramKind::wireguard},
      {"channel data", *encodeChannelData(0x4000, Bytes(100, 1)), DatagramKind::channelData},
      {"channel data padded", *encodeChannelData(0x4FFF, Bytes(101, 1), true), DatagramKind::channelData},
      {"channel data of 0x7FFF", *encodeChannelData(0x7FFF, Bytes{}), DatagramKind::channelData},
      {"channel data longer than it came", {0x40, 0, 0, 9, 1, 2, 3}, DatagramKind::wireguard},
      {"channel data with more than padding", {0x40, 0, 0, 1, 1, 0, 0, 0, 0}, DatagramKind::wireguard},
      {"first byte 0x80", {0x80, 0, 0, 0, 0}, DatagramKind::wireguard},
      {"empty", {}, DatagramKind::wireguard},
      {"initiation", wireguard(1, 148, rng), DatagramKind::wireguard},
      {"response", wireguard(2, 92, rng), DatagramKind::wireguard},
      {"cookie reply", wireguard(3, 64, rng), DatagramKind::wireguard},
      {"keepalive", wireguard(4, 32, rng), DatagramKind::wireguard},
      {"full transport", wireguard(4, 1452, rng), DatagramKind::wireguard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyDatagram(c.bytes), c.kind) << c.name;
  }
}

TEST(Classify, NoWireGuardMessageIsEverTakenForStunOrChannelData) {
  std::mt19937 rng(23);
  struct Kind {
    std::uint8_t type;
    std::size_t min, max;
  } kinds[] = {{1, 148, 148}, {2, 92, 92}, {3, 64, 64}, {4, 32, 1472}};
  for (const auto& k : kinds) {
    for (int i = 0; i < 2000; ++i) {
      // For type 4 this gives 32 plus 16 times 0 to 90, so sizes run from 32 to 1472 in steps of
      // 16; the other types have one fixed size.
      const std::size_t size = k.min == k.max ? k.min : k.min + 16 * (rng() % ((k.max - k.min) / 16 + 1));
      Bytes m = wireguard(k.type, size, rng);
      // Half of them keep random bytes where STUN has its cookie.
      if (i % 2) {
        for (int j = 4; j < 8; ++j) m[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(rng());
      }
      // Even with the cookie in place the zero length asks for 20 bytes, and the smallest size
      // here is 32.
      ASSERT_EQ(classifyDatagram(m), DatagramKind::wireguard) << int{k.type} << " of " << size;
    }
  }
}

}  // namespace
}  // namespace korvane::reach
