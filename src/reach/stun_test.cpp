/*
 * Checks the STUN codec from both ends: published test vectors and hand-written bytes go into
 * decodeStun, while messages made by StunBuilder and the request helpers are decoded again and
 * compared field by field. Decoding and authentication are separate steps, so a message is first
 * decoded and then given to verifyIntegrity with a key. The vectors tie the codec to outside
 * bytes, which round trips alone can't do, since a mistake shared by builder and decoder would
 * cancel out. Tables of cases hold the refusals, each with a fragment of its expected reason. The
 * last test covers the text form of transport addresses.
 */
#include "reach/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "reach/testing/rfc5769.h"

namespace korvane::reach {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// The id is bytes 8 to 19 of the 20-byte header, after two bytes of type, two of length and four
// of cookie. It is read here without the decoder so that the decoder's own answer can be compared
// with it. The message must have at least 20 bytes.
TransactionId idOf(const Bytes& message) {
  TransactionId id{};
  std::copy(message.begin() + 8, message.begin() + 20, id.begin());
  return id;
}

TEST(StunVectors, SampleRequestDecodesAndVerifies) {
  auto m = decodeStun(kSampleRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->method, method::binding);
  EXPECT_EQ(m->cls, StunClass::request);
  EXPECT_EQ(m->transactionId, idOf(kSampleRequest));
  EXPECT_EQ(m->software, "STUN test client");
  // The padding of this vector is spaces, which are not part of the value.
  EXPECT_EQ(m->username, "evtj:h6vY");
  // PRIORITY is an ICE attribute this client does not know; ICE-CONTROLLED is optional.
  EXPECT_EQ(m->unknownRequired, std::vector<std::uint16_t>{0x0024});
  EXPECT_TRUE(m->fingerprinted);
  EXPECT_TRUE(verifyIntegrity(*m, bytesOf(kShortTermPassword)));
  // The integrity check must depend on the key: the same decoded message fails with another
  // password, and the error names a mismatch, not a missing attribute.
  auto wrong = verifyIntegrity(*m, bytesOf("VOkJxbRl1RmTxUk/WvJxBT"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().contains("MESSAGE-INTEGRITY does not match"));
}

TEST(StunVectors, ResponsesGiveTheMappedAddress) {
  struct Case {
    const Bytes* bytes;
    std::string mapped;
  } cases[] = {{&kIPv4Response, "192.0.2.1:32853"},
               {&kIPv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapped);
    auto m = decodeStun(*c.bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->method, method::binding);
    EXPECT_EQ(m->cls, StunClass::success);
    // Asserted, not just expected, because the lines below dereference the address.
    ASSERT_TRUE(m->xorMappedAddress);
    EXPECT_EQ(m->xorMappedAddress->text(), c.mapped);
    EXPECT_EQ(m->software, "test vector");
    EXPECT_TRUE(m->unknownRequired.empty());
    EXPECT_TRUE(m->fingerprinted);
    EXPECT_TRUE(verifyIntegrity(*m, bytesOf(kShortTermPassword)));

    // The builder writes the same XOR-MAPPED-ADDRESS bytes (attribute at offset 36).
    auto built = StunBuilder(method::binding, StunClass::success, m->transactionId)
                     .addXorAddress(attr::xorMappedAddress, *m->xorMappedAddress)
                     .finish();
    ASSERT_TRUE(built);
    // Four bytes of attribute header, then a reserved byte, the family and a two-byte port, then
    // the address: 4 + 4 + 4 = 12 for IPv4 and 4 + 4 + 16 = 24 for IPv6.
    const std::size_t size = m->xorMappedAddress->ipv6 ? 24 : 12;
    // The built message has the address as its first attribute, at 20. In the vector SOFTWARE
    // comes first: 4 bytes of header and the 11 of "test vector" padded to 12, so the address
    // starts at 20 + 16 = 36. The id must be the vector's own, since an IPv6 address is XORed with
    // it as well as with the cookie.
    EXPECT_EQ(Bytes(built->begin() + 20, built->end()), Bytes(c.bytes->begin() + 36, c.bytes->begin() + 36 + static_cast<std::ptrdiff_t>(size)));
  }
}

TEST(StunVectors, LongTermRequestVerifiesAndIsRebuiltByteForByte) {
  auto m = decodeStun(kLongTermRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->username, kLongTermUsername);
  EXPECT_EQ(m->realm, kLongTermRealm);
  EXPECT_EQ(m->nonce, kLongTermNonce);
  EXPECT_FALSE(m->fingerprinted);
  // A long-term key is derived from username, realm and password together, whereas the short-term
  // tests above use the password's bytes directly.
  const auto key = longTermKey(kLongTermUsername, kLongTermRealm, kLongTermPassword);
  EXPECT_TRUE(verifyIntegrity(*m, key));
  EXPECT_FALSE(verifyIntegrity(*m, longTermKey(kLongTermUsername, kLongTermRealm, "TheMatrix")));

  // Its padding is zeros, as ours: the builder must give the very same bytes, digest included.
  auto built = StunBuilder(method::binding, StunClass::request, m->transactionId)
                   .addText(attr::username, kLongTermUsername)
                   .addText(attr::nonce, kLongTermNonce)
                   .addText(attr::realm, kLongTermRealm)
                   .finish(key);
  // The order of the add calls matters: the digest covers the attributes as laid out, so username,
  // nonce and realm must follow the vector's order. No FINGERPRINT is asked for, as the vector has
  // none.
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(*built, kLongTermRequest);
}

TEST(StunVectors, EveryShortenedOrFlippedCopyIsRefusedOrUnverified) {
  // Each proper prefix is tried, from no bytes up to one byte short. Below 20 bytes the header is
  // incomplete; from there on its length field no longer agrees with what is left.
  for (std::size_t n = 0; n < kSampleRequest.size(); ++n) {
    EXPECT_FALSE(decodeStun(std::span(kSampleRequest).first(n))) << n;
  }
  // A flipped bit anywhere is caught by FINGERPRINT (or the header checks); one in
  // FINGERPRINT's own type makes it an unknown optional attribute, and the message unchecked.
  for (std::size_t i = 0; i < kSampleRequest.size(); ++i) {
    Bytes copy = kSampleRequest;
    copy[i] ^= 0x10;
    auto m = decodeStun(copy);
    // Bytes 100 and 101 hold the type 0x8028. Flipping 0x10 gives 0x9028 or 0x8038, both still in
    // the optional half from 0x8000 up, so decoding succeeds without a checksum to compare.
    if (i == 100 || i == 101) {
      ASSERT_TRUE(m) << i;
      EXPECT_FALSE(m->fingerprinted);
    } else {
      EXPECT_FALSE(m) << i;
    }
  }
  // Without FINGERPRINT, MESSAGE-INTEGRITY catches it.
  const auto key = longTermKey(kLongTermUsername, kLongTermRealm, kLongTermPassword);
  for (std::size_t i = 20; i < kLongTermRequest.size(); ++i) {
    Bytes copy = kLongTermRequest;
    copy[i] ^= 0x01;
    auto m = decodeStun(copy);
    // A flip in a type or length may already make decoding fail, which counts as refused. If the
    // message still decodes, the digest must not match, or must be missing because the type of
    // MESSAGE-INTEGRITY itself was changed.
    if (m) {
      EXPECT_FALSE(verifyIntegrity(*m, key)) << i;
    }
  }
}

// The credentials shared by the tests below. The key is computed from the username and realm
// already stored in the struct, so a change to either is carried into it; setting them after this
// call would need a new key.
TurnAuth auth() {
  TurnAuth a{"1767398400:device-7", "korvane", "nonce-1", {}};
  a.key = longTermKey(a.username, a.realm, "c2VjcmV0");
  return a;
}

TEST(StunRequests, RoundTripWithCredentials) {
  const auto a = auth();
  const auto peer4 = *parseTransportAddress("198.51.100.7:51820");
  const auto peer6 = *parseTransportAddress("[2001:db8::9]:41641");
  const TransportAddress peers[] = {peer4, peer6};
  // Seven bytes, so DATA needs one byte of padding. The comparison further down shows that this
  // byte is not returned as part of the data.
  const Bytes payload = {1, 0, 0, 0, 9, 9, 9};
  // The requests are built while the table is initialised, and the Result is kept so that a failed
  // build is reported in the loop under its case name. Only the requests given credentials are
  // marked authenticated; the first Allocate passes nullptr, and a Send indication takes none.
  struct Case {
    std::string name;
    Result<Bytes> bytes;
    std::uint16_t method;
    StunClass cls;
    bool authenticated;
  } cases[] = {
      {"binding", bindingRequest(TransactionId{1}), method::binding, StunClass::request, false},
      {"first allocate", allocateRequest(TransactionId{2}, nullptr), method::allocate, StunClass::request, false},
      {"allocate", allocateRequest(TransactionId{3}, &a, 600), method::allocate, StunClass::request, true},
      {"refresh", refreshRequest(TransactionId{4}, a, 0), method::refresh, StunClass::request, true},
      {"permission", createPermissionRequest(TransactionId{5}, a, peers), method::createPermission,
       StunClass::request, true},
      {"channel", channelBindRequest(TransactionId{6}, a, 0x4001, peer6), method::channelBind, StunClass::request,
       true},
      {"send", sendIndication(TransactionId{7}, peer4, payload), method::send, StunClass::indication, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.bytes) << c.bytes.error().message();
    auto m = decodeStun(*c.bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->cls, c.cls);
    EXPECT_TRUE(m->fingerprinted);
    // What the helpers write must be understood by this decoder too, so no required attribute may
    // end up in the unknown list.
    EXPECT_TRUE(m->unknownRequired.empty());
    EXPECT_EQ(m->hasIntegrity, c.authenticated);
    if (c.authenticated) {
      EXPECT_TRUE(verifyIntegrity(*m, a.key));
      EXPECT_EQ(m->username, a.username);
      EXPECT_EQ(m->realm, a.realm);
      EXPECT_EQ(m->nonce, a.nonce);
    }
    // Chosen by method and not by name, so it covers the Allocate without credentials as well as
    // the one with them.
    if (c.method == method::allocate) {
      EXPECT_EQ(m->requestedTransport, kTransportUdp);
    }
    if (c.name == "allocate") {
      EXPECT_EQ(m->lifetime, 600u);
    }
    // In TURN a Refresh with lifetime 0 gives up the allocation, so the zero has to travel as a
    // real value.
    if (c.name == "refresh") {
      EXPECT_EQ(m->lifetime, 0u);
    }
    // One request carries both peers, each in its own attribute and of a different family, and the
    // decoder keeps their order.
    if (c.name == "permission") {
      EXPECT_EQ(m->xorPeerAddresses, (std::vector<TransportAddress>{peer4, peer6}));
    }
    if (c.name == "channel") {
      EXPECT_EQ(m->channelNumber, 0x4001);
      EXPECT_EQ(m->xorPeerAddresses, std::vector<TransportAddress>{peer6});
    }
    if (c.name == "send") {
      EXPECT_EQ(m->xorPeerAddresses, std::vector<TransportAddress>{peer4});
      EXPECT_EQ(m->data, payload);
    }
  }
}

// A message from raw attribute bytes (type, length and value as given, the header's length
// counting them), so the decoder can be shown what the builder would never write.
Bytes message(const Bytes& attributes, std::uint16_t type = 0x0101) {
  // Numbers go high byte first: the default type 0x0101, a Binding success, becomes 1, 1, and
  // eight attribute bytes give the length 0, 8. No padding is added, so a caller who wants a
  // well-formed message includes it in the attributes.
  Bytes m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(attributes.size() >> 8), static_cast<std::uint8_t>(attributes.size()),
             0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.insert(m.end(), attributes.begin(), attributes.end());
  return m;
}

TEST(StunResponses, AllocateAnswersRoundTrip) {
  const auto a = auth();
  const TransactionId id{9, 8, 7};
  // The answer to an Allocate without credentials: the realm and nonce are what the client needs
  // for its next try. The key is empty, because at this point no credentials have been named to
  // sign with.
  auto challenge = StunBuilder(method::allocate, StunClass::error, id)
                       .addErrorCode(401, "Unauthorized")
                       .addText(attr::realm, "korvane")
                       .addText(attr::nonce, "abc")
                       .finish({}, true);
  ASSERT_TRUE(challenge);
  auto c = decodeStun(*challenge);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->cls, StunClass::error);
  ASSERT_TRUE(c->errorCode);
  EXPECT_EQ(c->errorCode->code, 401);
  EXPECT_EQ(c->errorCode->reason, "Unauthorized");
  EXPECT_EQ(c->realm, "korvane");
  EXPECT_EQ(c->nonce, "abc");

  // An IPv4-mapped IPv6 address reads as the IPv4 address it stands for.
  const TransportAddress mappedV6{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 4000};
  auto viaV6 = decodeStun(*StunBuilder(method::binding, StunClass::success, id)
                               .addXorAddress(attr::xorMappedAddress, mappedV6)
                               .finish());
  ASSERT_TRUE(viaV6);
  EXPECT_EQ(viaV6->xorMappedAddress->text(), "192.0.2.1:4000");

  // coturn has been seen to count NULs into the reason.
  auto nuls = decodeStun(message({0, 0x09, 0, 10, 0, 0, 4, 37, 'B', 'a', 'd', 0, 0, 0, 0, 0}, 0x0113));
  // The length of 10 covers four bytes of code and six of reason, "Bad" and three NULs; two more
  // zeros are padding. The code is class times 100 plus number, 4 * 100 + 37 = 437.
  ASSERT_TRUE(nuls) << nuls.error().message();
  EXPECT_EQ(nuls->errorCode->code, 437);
  EXPECT_EQ(nuls->errorCode->reason, "Bad");

  const auto relayed = *parseTransportAddress("203.0.113.5:49152");
  const auto mapped = *parseTransportAddress("[2001:db8::1]:3478");
  auto ok = StunBuilder(method::allocate, StunClass::success, id)
                .addXorAddress(attr::xorRelayedAddress, relayed)
                .addXorAddress(attr::xorMappedAddress, mapped)
                .addAddress(attr::mappedAddress, relayed)
                .addU32(attr::lifetime, 600)
                .addText(attr::software, "relay 1.0")
                .finish(a.key, true);
  ASSERT_TRUE(ok);
  auto m = decodeStun(*ok);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->cls, StunClass::success);
  EXPECT_EQ(m->xorRelayedAddress, relayed);
  EXPECT_EQ(m->xorMappedAddress, mapped);
  // MAPPED-ADDRESS carries its address without the XOR. It is given the relayed address here, so
  // mixing it up with the XOR-MAPPED-ADDRESS, which differs, would show.
  EXPECT_EQ(m->mappedAddress, relayed);
  EXPECT_EQ(m->lifetime, 600u);
  EXPECT_EQ(m->software, "relay 1.0");
  EXPECT_TRUE(verifyIntegrity(*m, a.key));
}

TEST(StunDecode, MalformedInputIsRefusedWithItsReason) {
  // Type 0x0006 and length 0x0204, which is 516. That is a multiple of 4, so no padding is needed
  // and only the size of the name is wrong.
  Bytes longName = {0x00, 0x06, 0x02, 0x04};
  longName.resize(4 + 516, 'a');
  Bytes badCookie = message({});
  badCookie[7] = 0x43;
  Bytes longer = message({0, 0x22, 0, 0});  // SOFTWARE of zero bytes
  // The header now claims 8 bytes of attributes where 4 follow.
  longer[3] = 8;
  // The checksum bytes are wrong as well as the position, so the reason expected below also fixes
  // the order of the checks: position comes before value.
  Bytes fingerprintFirst = message({0x80, 0x28, 0, 4, 1, 2, 3, 4, 0x80, 0x22, 0, 0});
  // Each input should break one rule and satisfy those checked before it. For the length of 3, a
  // byte is also removed so that header and size agree and only the alignment is wrong. Error
  // number 100 would add up to 4 * 100 + 100 = 500, inside the range, yet is refused because a
  // number stops at 99. In the bad username, 0xC3 opens a two-byte sequence that 0x28 can't
  // continue.
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"empty", {}, "shorter than its 20-byte header"},
      {"19 bytes", Bytes(19, 0), "shorter than its 20-byte header"},
      {"top bits", [] { auto m = message({}); m[0] = 0xC1; return m; }(), "first two bits"},
      {"cookie", badCookie, "no magic cookie"},
      {"length not a multiple of 4", [] { auto m = message({0, 0x22, 0, 0}); m[3] = 3; m.pop_back(); return m; }(),
       "not a multiple of 4"},
      {"length beyond the bytes", longer, "does not match the 4 bytes"},
      {"attribute past the end", message({0x80, 0x22, 0x00, 0x09, 'a', 'b', 'c', 'd'}), "SOFTWARE of 9 bytes runs past"},
      {"family 3", message({0, 0x20, 0, 8, 0, 3, 0, 1, 1, 2, 3, 4}), "neither IPv4 nor IPv6"},
      {"IPv4 in 12 bytes", message({0, 0x20, 0, 12, 0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}), "IPv4 address in 12 bytes"},
      {"IPv6 in 8 bytes", message({0, 0x16, 0, 8, 0, 2, 0, 1, 1, 2, 3, 4}), "XOR-RELAYED-ADDRESS: IPv6 address in 8"},
      {"address of 2 bytes", message({0, 0x12, 0, 2, 0, 1, 0, 0}), "XOR-PEER-ADDRESS: too short"},
      {"error class 2", message({0, 0x09, 0, 4, 0, 0, 2, 0}), "is not an error from 300 to 699"},
      {"error number 100", message({0, 0x09, 0, 4, 0, 0, 4, 100}), "is not an error from 300 to 699"},
      {"error of 3 bytes", message({0, 0x09, 0, 3, 0, 0, 4, 0}), "ERROR-CODE is too short"},
      {"lifetime of 2 bytes", message({0, 0x0D, 0, 2, 0, 1, 0, 0}), "LIFETIME is 2 bytes, not 4"},
      {"channel of 8 bytes", message({0, 0x0C, 0, 8, 0x40, 0, 0, 0, 0, 0, 0, 0}), "CHANNEL-NUMBER is 8 bytes"},
      {"transport of 1 byte", message({0, 0x19, 0, 1, 17, 0, 0, 0}), "REQUESTED-TRANSPORT is 1 bytes"},
      {"username not UTF-8", message({0, 0x06, 0, 2, 0xC3, 0x28, 0, 0}), "USERNAME is not valid UTF-8"},
      {"username too long", message(longName), "USERNAME of 516 bytes is too long"},
      {"integrity of 16 bytes", message({0, 0x08, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "MESSAGE-INTEGRITY is 16 bytes"},
      {"fingerprint not last", fingerprintFirst, "FINGERPRINT is not the last attribute"},
      {"fingerprint of 8 bytes", message({0x80, 0x28, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}), "FINGERPRINT is 8 bytes"},
      {"fingerprint wrong", message({0x80, 0x28, 0, 4, 1, 2, 3, 4}), "FINGERPRINT does not match"},
      {"unknown attributes odd", message({0, 0x0A, 0, 3, 0, 1, 0, 0}), "UNKNOWN-ATTRIBUTES has an odd length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decodeStun(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("stun: ")) << m.error().message();
    // Matching the reason keeps a case from passing because some other check refused it first.
    EXPECT_TRUE(m.error().contains(c.reason)) << m.error().message();
  }
}

TEST(StunDecode, UnknownAttributesAndWhatFollowsIntegrity) {
  const TransactionId id{4, 4, 4};
  const Bytes key = {'k', 'e', 'y'};
  // Types below 0x8000 must be understood by the receiver and those from 0x8000 up may be ignored,
  // which is why only 0x7FFE is listed. The message is finished without FINGERPRINT, since that
  // would have to stay last and nothing could be appended.
  auto sealed = StunBuilder(method::binding, StunClass::success, id)
                    .add(0x80FF, Bytes{1, 2, 3})  // comprehension-optional: skipped
                    .add(0x7FFE, Bytes{})         // comprehension-required: listed
                    .addText(attr::software, "first")
                    .addText(attr::software, "second")  // a repeat: the first counts
                    .finish(key);
  ASSERT_TRUE(sealed);
  // An attribute after MESSAGE-INTEGRITY is not covered by it, so it must not count.
  Bytes tail = *sealed;
  const Bytes extra = {0x00, 0x06, 0x00, 0x04, 'e', 'v', 'i', 'l'};
  tail.insert(tail.end(), extra.begin(), extra.end());
  // The header must count the 8 added bytes or the decoder refuses the message. Writing the low
  // byte is enough while the attributes stay below 256 bytes: here 60 + 8 = 68.
  tail[3] = static_cast<std::uint8_t>(tail.size() - 20);
  auto m = decodeStun(tail);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->unknownRequired, std::vector<std::uint16_t>{0x7FFE});
  EXPECT_EQ(m->software, "first");
  EXPECT_FALSE(m->username);
  // Still verifies although the header's length has changed, because the digest is defined over a
  // length that ends at MESSAGE-INTEGRITY, 60 here and not 68.
  EXPECT_TRUE(verifyIntegrity(*m, key));

  auto bare = decodeStun(*bindingRequest(id));
  ASSERT_TRUE(bare);
  // A missing digest is an error of its own, worded differently from one that doesn't match.
  auto none = verifyIntegrity(*bare, key);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().contains("carries no MESSAGE-INTEGRITY"));
}

TEST(StunBuild, RefusesWhatCannotBeSent) {
  const auto a = auth();
  const TransportAddress peer = *parseTransportAddress("192.0.2.8:1000");
  // The add calls return the builder for chaining, so a bad value given to one of them is reported
  // by finish(). The channel cases sit one step outside each end of the range, and 70000 bytes
  // can't be counted by the 16-bit length.
  struct Case {
    std::string name;
    Result<Bytes> bytes;
    std::string reason;
  } cases[] = {
      {"username of 513 bytes", StunBuilder(method::binding, StunClass::request, {}).addText(attr::username, std::string(513, 'u')).finish(),
       "USERNAME of 513 bytes is too long"},
      {"realm not UTF-8", StunBuilder(method::binding, StunClass::request, {}).addText(attr::realm, "\xff").finish(),
       "REALM is not valid UTF-8"},
      {"error code 200", StunBuilder(method::binding, StunClass::error, {}).addErrorCode(200, "OK").finish(),
       "error code 200"},
      {"channel 0x5000", channelBindRequest({}, a, 0x5000, peer), "channel 0x5000 is not from 0x4000 to 0x4FFF"},
      {"channel 0x3FFF", channelBindRequest({}, a, 0x3FFF, peer), "channel 0x3FFF"},
      {"no peers", createPermissionRequest({}, a, {}), "at least one peer"},
      {"70000 bytes of data", sendIndication({}, peer, Bytes(70000, 0)), "makes the message too long"},
      {"method of 13 bits", StunBuilder(0x1000, StunClass::request, {}).finish(), "does not fit in 12 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes);
    EXPECT_TRUE(c.bytes.error().contains(c.reason)) << c.bytes.error().message();
  }
  // The largest DATA that fits leaves room for the rest of a Send indication.
  EXPECT_TRUE(sendIndication({}, peer, Bytes(65000, 0)));
}

TEST(StunMethods, EveryMethodAndClassSurvivesTheTypeField) {
  // The type field splits the method's 12 bits around two class bits, at bits 4 and 8. 0x07F fills
  // the method bits below the upper class bit, 0x080 is the first one above it, and 0xFFF sets
  // them all, so a wrong shift or mask would change the method or class read back.
  for (std::uint16_t m : {0x001, 0x003, 0x009, 0x07F, 0x080, 0xABC, 0xFFF}) {
    for (auto cls : {StunClass::request, StunClass::indication, StunClass::success, StunClass::error}) {
      auto bytes = StunBuilder(m, cls, {}).finish();
      ASSERT_TRUE(bytes);
      auto d = decodeStun(*bytes);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->method, m);
      EXPECT_EQ(d->cls, cls);
    }
  }
  // The standard's own numbers: a Binding success is 0x0101, an Allocate error 0x0113.
  EXPECT_EQ((*StunBuilder(method::binding, StunClass::success, {}).finish())[1], 0x01);
  // Method 0x003 keeps its low bits in place and the error class sets both class bits: 0x003 +
  // 0x010 + 0x100 = 0x113.
  auto allocateError = *StunBuilder(method::allocate, StunClass::error, {}).finish();
  EXPECT_EQ(allocateError[0], 0x01);
  EXPECT_EQ(allocateError[1], 0x13);
}

TEST(StunTransactionIds, AreFreshEachTime) {
  // Answers are matched to requests by id, so a repeated one could let a late answer settle the
  // wrong transaction.
  EXPECT_NE(newTransactionId(), newTransactionId());
}

TEST(TransportAddressText, ParsesAndWritesBack) {
  // The output may differ from the input: hex digits become lower case, and an IPv4-mapped address
  // is written as plain IPv4 without brackets.
  struct Case {
    std::string in, out;
  } good[] = {{"192.0.2.1:32853", "192.0.2.1:32853"},
              {"[2001:DB8::1]:3478", "[2001:db8::1]:3478"},
              {"[::ffff:192.0.2.1]:80", "192.0.2.1:80"},
              {"[::1]:1", "[::1]:1"}};
  for (const auto& c : good) {
    auto a = parseTransportAddress(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->text(), c.out);
  }
  // Ports run from 1 to 65535 in digits only, so 0, 65536 and "+80" fail. IPv6 needs its brackets,
  // as the port couldn't be told from the last group otherwise, IPv4 may not have them, and host
  // names are not looked up.
  for (std::string bad : {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:0", "192.0.2.1:65536", "192.0.2.1:+80",
                          "2001:db8::1:80", "[2001:db8::1]", "[2001:db8::1]80", "[2001:db8::1:80", "host:80",
                          "256.0.0.1:80", "[1.2.3.4]:80"}) {
    EXPECT_FALSE(parseTransportAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvane::reach
