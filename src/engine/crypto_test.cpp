/*
 * Checks each primitive against fixed vectors, then runs whole handshakes built on top of them.
 * The helpers turn hex and text literals into the byte types the engine takes, and hex back out
 * for comparison. The tests share no state, so each one builds its own keys and buffers. The
 * handshake tests follow one order: create the initiation, consume it, create the response,
 * consume that, because each call continues from the Handshake object an earlier one filled in.
 * Negative cases change one bit, counter, point or preshared key and expect a refusal.
 */
#include "engine/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "engine/messages.h"
#include "engine/noise.h"

namespace korvane::engine {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) { return hexDecode(s).value(); }
// The string must hold at least 64 hex digits, because the copy takes 32 bytes whatever length was
// decoded.
Key key(std::string_view s) {
  Key k;
  auto v = hex(s);
  std::memcpy(k.data(), v.data(), 32);
  return k;
}
std::string hexOf(const std::uint8_t* p, std::size_t n) { return hexEncode({p, n}); }
Bytes text(std::string_view s) { return bytesOf(s); }

// The first private key is not clamped: its first byte 0xa5 has low bits set, which X25519 must
// clear to 0xa0. The answer therefore matches only if clamping happens inside the exchange.
TEST(X25519, Rfc7748Vectors) {
  Key out;
  ASSERT_TRUE(x25519(out, key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(hexEncode(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Key alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hexEncode(derivePublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(derivePublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Bob's public key is derived here rather than written out, so the exchange also depends on
  // derivePublicKey being right.
  ASSERT_TRUE(x25519(out, alice, derivePublicKey(bob)));
  EXPECT_EQ(hexEncode(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519, LowOrderPointsAreRefused) {
  // Any clamped key will do. Clamping makes the scalar a multiple of 8 and the points below have
  // orders dividing 8, so the product is zero whatever the random bits are.
  Key priv = generatePrivateKey();
  Key out;
  for (auto p : {"0000000000000000000000000000000000000000000000000000000000000000",
                 "0100000000000000000000000000000000000000000000000000000000000000",
                 "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                 "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"}) {
    EXPECT_FALSE(x25519(out, priv, key(p))) << p;
  }
}

TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  Key k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The sealed message is the ciphertext, as long as the plaintext, followed by the 16-byte tag;
  // the last line of the expected hex is that tag.
  std::vector<std::uint8_t> buf(pt.size() + 16);
  ASSERT_TRUE(aeadSeal12(buf.data(), k, nonce.data(), text(pt), ad));
  EXPECT_EQ(hexEncode(buf),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<std::uint8_t> back(pt.size());
  ASSERT_TRUE(aeadOpen12(back.data(), k, nonce.data(), buf, ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), pt);
  // One flipped ciphertext bit is enough, since the tag covers the ciphertext as well as the
  // associated data.
  buf[3] ^= 1;
  EXPECT_FALSE(aeadOpen12(back.data(), k, nonce.data(), buf, ad));
}

TEST(ChaCha20Poly1305, CounterNonceAndInPlace) {
  Key k = generatePrivateKey();
  // The first 64 bytes are the plaintext and the last 16 leave room for the tag. Sealing
  // overwrites the plaintext, so a copy is kept for the final comparison.
  std::vector<std::uint8_t> buf(64 + 16, 0x5a);
  std::vector<std::uint8_t> copy(buf.begin(), buf.begin() + 64);
  ASSERT_TRUE(aeadSeal(buf.data(), k, 7, Bytes(buf.data(), 64), {}));
  // The failing open gets its own output, so that whatever it writes cannot damage the ciphertext
  // that the in-place open still needs.
  std::vector<std::uint8_t> scratch(64);
  EXPECT_FALSE(aeadOpen(scratch.data(), k, 8, buf, {}));  // another counter must not open it
  ASSERT_TRUE(aeadOpen(buf.data(), k, 7, buf, {}));
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), buf.begin()));
}

TEST(Blake2s, Rfc7693AndKeyedVectors) {
  std::uint8_t out[32];
  blake2s(out, {text("abc")});
  EXPECT_EQ(hexOf(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  blake2s(out, {text("a"), text("bc")});  // parts are concatenated
  EXPECT_EQ(hexOf(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  auto k = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // With no message, the block holding the padded key is also the final block, a case that a
  // message of even one byte does not reach.
  blake2sMac(out, 32, k, {});
  EXPECT_EQ(hexOf(out, 32), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  std::uint8_t zero = 0;
  blake2sMac(out, 32, k, {Bytes(&zero, 1)});
  EXPECT_EQ(hexOf(out, 32), "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");
  // A 16-byte output is its own digest length, not a truncation.
  blake2sMac(out, 16, k, {text("hello")});
  EXPECT_EQ(hexOf(out, 16), "1f946dc212a39570bc06fd378517a91e");
}

TEST(Kdf, HmacBlake2sChain) {
  Key c;
  c.fill(7);
  Key t1, t2, t3;
  // Later outputs are computed from earlier ones, so asking for all three checks the whole chain.
  kdf(&t1, &t2, &t3, c, text("input keying material"));
  EXPECT_EQ(hexEncode(t1), "4b3479954a5695b80bdc4ea4dcb7d3051054c910ddef978c5a133a3a02b38c93");
  EXPECT_EQ(hexEncode(t2), "416f7ad665456000505eb04c1a8b63f52c85f2b9e909f50e3446ad0fb1f77517");
  EXPECT_EQ(hexEncode(t3), "554530de938738bbe2680f2d67c48937fe0a1e2ba244f3e6987a218a393c9cdb");
}

TEST(XChaCha20, DraftVectors) {
  auto k = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto n = hex("000000090000004a0000000031415927");
  std::uint8_t out[32];
  hchacha20(out, k.data(), n.data());
  EXPECT_EQ(hexOf(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  Key ak = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // The first 16 bytes of this nonce go through HChaCha20 to make a subkey; the last 8, after four
  // zero bytes, form the inner 12-byte nonce.
  auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  std::vector<std::uint8_t> buf(pt.size() + 16);
  ASSERT_TRUE(xaeadSeal(buf.data(), ak, nonce.data(), text(pt), ad));
  EXPECT_EQ(hexEncode(buf),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> back(pt.size());
  EXPECT_TRUE(xaeadOpen(back.data(), ak, nonce.data(), buf, ad));
  // This damages the tag itself, where the ChaCha20-Poly1305 test damages the ciphertext.
  buf.back() ^= 1;
  EXPECT_FALSE(xaeadOpen(back.data(), ak, nonce.data(), buf, ad));
}

// Fixed keys and ephemerals; the expected bytes come from an independent implementation of
// the IKpsk2 construction.
TEST(Handshake, KnownAnswerKeyDerivation) {
  StaticIdentity initiator{key("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"), {}, true};
  initiator.publicKey = derivePublicKey(initiator.privateKey);
  StaticIdentity responder{key("2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40"), {}, true};
  responder.publicKey = derivePublicKey(responder.privateKey);
  Key ei, er, psk;
  // The ephemerals run from 65 to 96 and from 97 to 128. Passing them in replaces the random ones,
  // without which the messages would differ on each run.
  for (int i = 0; i < 32; ++i) {
    ei[i] = std::uint8_t(65 + i);
    er[i] = std::uint8_t(97 + i);
  }
  psk.fill(0xaa);
  // The ll suffix makes the product 64-bit: 1.7e18 nanoseconds would overflow an int. The time is
  // fixed because it travels inside the initiation.
  Time now{std::chrono::nanoseconds(1700000000ll * 1000000000 + 123456789)};

  Handshake hi, hr;
  std::uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(createInitiation(init, hi, initiator, responder.publicKey, 0x11223344, now, &ei));
  // The mac1 offset serves as the length, so the comparison stops just before mac1. The sender
  // index 0x11223344 appears little-endian as 44332211, after the four type bytes.
  EXPECT_EQ(hexOf(init, kInitiationMac1),
            "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d1"
            "51ca97ab90159a98b67e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa7cf4"
            "2a122639f89315e67f2b43de40f99f8e6be9135e1632");
  auto consumed = consumeInitiation(init, hr, responder);
  ASSERT_TRUE(consumed);
  // Both values travel encrypted, so equality shows that the responder opened both fields.
  EXPECT_EQ(consumed->peerPublic, initiator.publicKey);
  EXPECT_EQ(consumed->timestamp, tai64n(now));

  SessionKeys kr, ki;
  ASSERT_TRUE(createResponse(resp, hr, psk, 0x55667788, kr, &er));
  // After the type come the responder's index as 88776655 and the initiator's as 44332211, which
  // createResponse can only have taken from hr.
  EXPECT_EQ(hexOf(resp, kResponseMac1),
            "020000008877665544332211244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad4917d209"
            "66b141cb1115275c8c1bec4b55");
  ASSERT_TRUE(consumeResponse(resp, hi, initiator, responder.publicKey, psk, ki));
  EXPECT_EQ(hexEncode(ki.send), "171db15f838f3e2b31d4867b298585197f51a141bfd518379df1dd5416de5fd1");
  EXPECT_EQ(hexEncode(ki.receive), "7b64ff64328f58329220b6e53bdb1b59ac26f68188e6b9076ed274ee4354c06b");
  // Each side's sending key must be the other's receiving key; with both in the same order,
  // neither side could open the other's packets.
  EXPECT_EQ(ki.send, kr.receive);
  EXPECT_EQ(ki.receive, kr.send);
}

TEST(Handshake, WrongPresharedKeyOrTamperingFails) {
  StaticIdentity a{generatePrivateKey(), {}, true}, b{generatePrivateKey(), {}, true};
  a.publicKey = derivePublicKey(a.privateKey);
  b.publicKey = derivePublicKey(b.privateKey);
  Key psk{}, other{};
  other.fill(1);
  Handshake ha, hb;
  std::uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(createInitiation(init, ha, a, b.publicKey, 1, systemNow()));
  // The type and index take 8 bytes and the ephemeral 32, so the encrypted static key starts at
  // byte 40.
  init[50] ^= 1;  // inside the encrypted static key
  EXPECT_FALSE(consumeInitiation(init, hb, b));
  // A second flip restores the message. The same hb is reused, so a refused initiation must not
  // spoil it.
  init[50] ^= 1;
  ASSERT_TRUE(consumeInitiation(init, hb, b));
  SessionKeys ka, kb;
  // The initiation does not involve the preshared key, so the responder cannot notice the
  // mismatch; it shows only when the initiator opens the response.
  ASSERT_TRUE(createResponse(resp, hb, other, 2, kb));
  EXPECT_FALSE(consumeResponse(resp, ha, a, b.publicKey, psk, ka));
}

TEST(Handshake, LowOrderPeerKeyNeverStarts) {
  StaticIdentity a{generatePrivateKey(), {}, true};
  a.publicKey = derivePublicKey(a.privateKey);
  Handshake h;
  std::uint8_t init[kInitiationSize];
  Key lowOrder{};
  // Little-endian 1, the second point of the low-order list above.
  lowOrder[0] = 1;
  EXPECT_FALSE(createInitiation(init, h, a, lowOrder, 1, systemNow()));
  // Nothing secret is left behind in the half-built handshake.
  EXPECT_EQ(h.state, Handshake::State::kNone);
  EXPECT_TRUE(allZero(h.chainKey) && allZero(h.hash) && allZero(h.localEphemeral));
}

}  // namespace
}  // namespace korvane::engine
