/*
 * Tests key generation and derivation together: fresh pairs must be clamped and agree with the
 * derivation, a published X25519 vector pins the arithmetic, and damaged private keys must be
 * refused. The vector matters because generation and derivation share a helper, so a mistake there
 * would leave them agreeing with each other.
 */
#include "client/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace korvane::client {
namespace {

TEST(Keys, GeneratedPairIsClampedAndConsistent) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  for (const auto& kp : {*a, *b}) {
    EXPECT_EQ(kp.PrivateKey.size(), 44u);
    EXPECT_EQ(kp.PublicKey.size(), 44u);
    auto raw = base64Decode(kp.PrivateKey);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 32u);
    // The masks mirror the clamp: 7 covers the three cleared bits, 0x80 the cleared top bit and
    // 0x40 the set one.
    EXPECT_EQ((*raw)[0] & 7, 0);
    EXPECT_EQ((*raw)[31] & 0x80, 0);
    EXPECT_EQ((*raw)[31] & 0x40, 0x40);
    auto pub = PublicFromPrivate(kp.PrivateKey);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(*pub, kp.PublicKey);
    EXPECT_TRUE(validKeyPair(kp.PrivateKey, kp.PublicKey));
  }
  // Two well-formed keys from different pairs must still fail.
  EXPECT_FALSE(validKeyPair(a->PrivateKey, b->PublicKey));
}

TEST(Keys, PublicFromPrivateMatchesRfc7748) {
  // Alice's key pair from RFC 7748 section 6.1 (the private key is used unclamped).
  const auto priv = hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto pub = hexDecode("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_TRUE(priv && pub);
  auto got = PublicFromPrivate(base64Encode(*priv));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, base64Encode(*pub));
}

TEST(Keys, MalformedPrivateKeysAreErrors) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  std::string unpadded = kp->PrivateKey;
  unpadded.pop_back();
  // Encodings of 31, 32 and 33 bytes all have 44 characters, differing in padding (two, one and no
  // "="), so a check on text length could not catch these.
  for (const std::string& bad : {unpadded, std::string(""), std::string("not base64!"),
                                 base64Encode(std::vector<std::uint8_t>(31, 1)),
                                 base64Encode(std::vector<std::uint8_t>(33, 1)), " " + kp->PrivateKey}) {
    auto r = PublicFromPrivate(bad);
    EXPECT_FALSE(r) << bad;
    EXPECT_FALSE(validKeyPair(bad, kp->PublicKey)) << bad;
  }
}

}  // namespace
}  // namespace korvane::client
