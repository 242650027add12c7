/*
 * Translates STUN and TURN messages between wire bytes and plain values, and computes the
 * checksum, digest and key that go with them. On the way in, decodeStun checks the header, walks
 * the attributes and passes ordinary ones to decodeAttribute, which fills a StunMessage; the raw
 * bytes and the digest's position are kept so that verifyIntegrity can run later, when a key is
 * known. On the way out, the request functions fill a StunBuilder, which remembers its first error
 * and reports it from finish(). Both directions depend on the header's length having the right
 * value at the moment a digest or checksum is computed.
 */
#include "reach/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "base/encoding.h"
#include "base/ip_text.h"
#include "base/text.h"
#include "reach/wire.h"

namespace korvane::reach {
namespace {

using namespace wire;

// Mixed into the CRC by finish() when writing and by decodeStun when checking, so both must use
// the same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
// The length of an HMAC-SHA1 digest. With its 4-byte header the attribute takes 24 bytes, a number
// add() also counts on.
constexpr std::size_t kIntegritySize = 20;
// Longest texts the protocol allows: USERNAME under 513 bytes, the others 763 bytes (128
// characters).
constexpr std::size_t kMaxUsername = 512;
constexpr std::size_t kMaxText = 763;

// The reflected CRC-32 of ISO HDLC (as zlib computes it); the table is built at compile time.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  // Entry i is what byte i becomes after eight single-bit steps, so crc32 can take a whole byte at
  // once. For example 128 shifts down to 1 in seven steps, and the eighth makes it 0xEDB88320.
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

// The register starts as all ones so that leading zero bytes change the result, and is inverted at
// the end. Empty input gives 0.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The digest is written straight into the array, which must therefore hold all 20 bytes of a SHA-1
// result.
std::array<std::uint8_t, kIntegritySize> hmacSha1(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kIntegritySize> out{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size);
  return out;
}

// Names are for error messages only. A type without a case here, such as messageIntegritySha256,
// is shown by its number.
std::string attrName(std::uint16_t type) {
  switch (type) {
    case attr::mappedAddress: return "MAPPED-ADDRESS";
    case attr::username: return "USERNAME";
    case attr::messageIntegrity: return "MESSAGE-INTEGRITY";
    case attr::errorCode: return "ERROR-CODE";
    case attr::unknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case attr::channelNumber: return "CHANNEL-NUMBER";
    case attr::lifetime: return "LIFETIME";
    case attr::xorPeerAddress: return "XOR-PEER-ADDRESS";
    case attr::data: return "DATA";
    case attr::realm: return "REALM";
    case attr::nonce: return "NONCE";
    case attr::xorRelayedAddress: return "XOR-RELAYED-ADDRESS";
    case attr::requestedTransport: return "REQUESTED-TRANSPORT";
    case attr::xorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case attr::software: return "SOFTWARE";
    case attr::fingerprint: return "FINGERPRINT";
    default: return "attribute " + hex16(type);
  }
}

// Shared by decodeText and addText, so the same limits hold for texts received and sent.
std::size_t maxTextBytes(std::uint16_t type) { return type == attr::username ? kMaxUsername : kMaxText; }

// The 16 bytes an IPv6 address is xor-ed with: the magic cookie, then the transaction id.
std::array<std::uint8_t, 16> xorPad(const TransactionId& id) {
  // The first four bytes are kMagicCookie in network byte order. An IPv4 address uses only these,
  // so its encoding does not depend on the transaction id.
  std::array<std::uint8_t, 16> pad{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), pad.begin() + 4);
  return pad;
}

// The value is an unused byte, the family, a 16-bit port and then the address. `xored` tells
// whether port and address must first be unmasked with the cookie and transaction id.
Result<TransportAddress> decodeAddress(std::uint16_t type, std::span<const std::uint8_t> v,
                                       const TransactionId& id, bool xored) {
  const auto bad = [&](const std::string& why) { return err("stun: " + attrName(type) + ": " + why); };
  if (v.size() < 4) return bad("too short for an address");
  TransportAddress a;
  const std::uint8_t family = v[1];
  if (family == 0x01) {
    // The exact sizes here and for IPv6 also bound the copy into a.ip below: 4 or 16 bytes after
    // the 4-byte prefix.
    if (v.size() != 8) return bad("IPv4 address in " + std::to_string(v.size()) + " bytes, not 8");
  } else if (family == 0x02) {
    if (v.size() != 20) return bad("IPv6 address in " + std::to_string(v.size()) + " bytes, not 20");
    a.ipv6 = true;
  } else {
    return bad("address family " + std::to_string(family) + " is neither IPv4 nor IPv6");
  }
  a.port = be16(v.data() + 2);
  std::copy(v.begin() + 4, v.end(), a.ip.begin());
  if (xored) {
    // The port is masked with the upper half of the cookie, 0x2112. Port 3478 (0x0D96) travels as
    // 0x2C84, and the same xor brings it back.
    a.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    const auto pad = xorPad(id);
    for (std::size_t i = 0; i < (a.ipv6 ? 16u : 4u); ++i) a.ip[i] ^= pad[i];
  }
  // One spelling per address: an IPv4-mapped IPv6 address is the IPv4 address.
  if (a.ipv6) {
    // This has to follow the unmasking, since the mapped prefix cannot be recognised in masked
    // bytes.
    Ipv6Bytes v6{};
    std::copy(a.ip.begin(), a.ip.end(), v6.begin());
    if (const auto v4 = mappedIPv4(v6)) {
      a.ipv6 = false;
      a.ip = {};
      std::copy(v4->begin(), v4->end(), a.ip.begin());
    }
  }
  return a;
}

// The limit counts bytes, not characters, and is checked before the UTF-8 scan.
Result<std::string> decodeText(std::uint16_t type, std::span<const std::uint8_t> v) {
  std::string text(v.begin(), v.end());
  if (text.size() > maxTextBytes(type)) {
    return err("stun: " + attrName(type) + " of " + std::to_string(text.size()) + " bytes is too long");
  }
  if (!isValidUtf8(text)) return err("stun: " + attrName(type) + " is not valid UTF-8");
  return text;
}

// Also used for values that fill only the upper part of the four bytes, which the caller shifts
// down.
Result<std::uint32_t> decodeU32(std::uint16_t type, std::span<const std::uint8_t> v) {
  if (v.size() != 4) return err("stun: " + attrName(type) + " is " + std::to_string(v.size()) + " bytes, not 4");
  return be32(v.data());
}

// The value is two bytes that are not read, the class in the low three bits of the third, the
// number in the fourth, then the reason. Class 4 and number 1 give 401.
Result<StunErrorCode> decodeErrorCode(std::span<const std::uint8_t> v) {
  if (v.size() < 4) return err("stun: ERROR-CODE is too short");
  const int cls = v[2] & 0x07;
  const int number = v[3];
  if (cls < 3 || cls > 6 || number > 99) {
    return err("stun: ERROR-CODE class " + std::to_string(cls) + " number " + std::to_string(number) +
               " is not an error from 300 to 699");
  }
  // The length limit applies before the trailing NULs are removed, so they count towards it.
  auto reason = decodeText(attr::errorCode, v.subspan(4));
  if (!reason) return err(reason.error());
  // Some relays count a C string's terminating NULs into the reason; they are no words.
  while (!reason->empty() && reason->back() == '\0') reason->pop_back();
  return StunErrorCode{cls * 100 + number, std::move(*reason)};
}

// Callers decode a value before offering it here, so a malformed repeat still fails the whole
// message although a valid one would just be dropped.
template <class T>
void setFirst(std::optional<T>& slot, T value) {
  // A repeated attribute: the first one counts.
  if (!slot) slot = std::move(value);
}

// `v` is the value without its padding. FINGERPRINT and MESSAGE-INTEGRITY do not come this way, as
// decodeStun handles them itself. Peer addresses and the two lists of types collect every
// occurrence instead of keeping the first.
Status decodeAttribute(StunMessage& m, std::uint16_t type, std::span<const std::uint8_t> v) {
  switch (type) {
    case attr::mappedAddress:
    case attr::xorMappedAddress:
    case attr::xorRelayedAddress:
    case attr::xorPeerAddress: {
      // Only MAPPED-ADDRESS travels unmasked. The others need m.transactionId, which decodeStun
      // has to set before it walks the attributes.
      auto a = decodeAddress(type, v, m.transactionId, type != attr::mappedAddress);
      if (!a) return err(a.error());
      if (type == attr::mappedAddress) setFirst(m.mappedAddress, *a);
      if (type == attr::xorMappedAddress) setFirst(m.xorMappedAddress, *a);
      if (type == attr::xorRelayedAddress) setFirst(m.xorRelayedAddress, *a);
      if (type == attr::xorPeerAddress) m.xorPeerAddresses.push_back(*a);
      return {};
    }
    case attr::username:
    case attr::realm:
    case attr::nonce:
    case attr::software: {
      auto t = decodeText(type, v);
      if (!t) return err(t.error());
      if (type == attr::username) setFirst(m.username, std::move(*t));
      if (type == attr::realm) setFirst(m.realm, std::move(*t));
      if (type == attr::nonce) setFirst(m.nonce, std::move(*t));
      if (type == attr::software) setFirst(m.software, std::move(*t));
      return {};
    }
    case attr::errorCode: {
      auto e = decodeErrorCode(v);
      if (!e) return err(e.error());
      setFirst(m.errorCode, std::move(*e));
      return {};
    }
    case attr::unknownAttributes:
      // Each entry is two bytes; with an odd length the last be16 would read past the value.
      if (v.size() % 2 != 0) return err("stun: UNKNOWN-ATTRIBUTES has an odd length");
      for (std::size_t i = 0; i < v.size(); i += 2) m.unknownAttributes.push_back(be16(v.data() + i));
      return {};
    case attr::lifetime: {
      auto n = decodeU32(type, v);
      if (!n) return err(n.error());
      setFirst(m.lifetime, *n);
      return {};
    }
    case attr::requestedTransport: {
      auto n = decodeU32(type, v);
      if (!n) return err(n.error());
      // The protocol is the top byte and the other three are ignored: 0x11000000 gives 17, UDP.
      setFirst(m.requestedTransport, static_cast<std::uint8_t>(*n >> 24));
      return {};
    }
    case attr::channelNumber: {
      auto n = decodeU32(type, v);
      if (!n) return err(n.error());
      // The channel is the upper half: 0x40010000 gives 0x4001. Its range is not checked here.
      setFirst(m.channelNumber, static_cast<std::uint16_t>(*n >> 16));
      return {};
    }
    case attr::data:
      setFirst(m.data, std::vector<std::uint8_t>(v.begin(), v.end()));
      return {};
    case attr::messageIntegritySha256:
      // Known, but never asked for by this client: MESSAGE-INTEGRITY is what it checks.
      return {};
    default:
      // Types below 0x8000 must be understood by the receiver, the rest may be skipped. An unknown
      // 0x0024 is therefore listed, while an unknown 0x802A leaves no trace.
      if (type < 0x8000) m.unknownRequired.push_back(type);
      return {};
  }
}

}  // namespace

TransactionId newTransactionId() {
  TransactionId id{};
  // RAND_bytes returns 1 on success. Otherwise each byte is filled from std::random_device,
  // keeping the low eight bits of every draw.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    std::random_device rd;
    for (auto& b : id) b = static_cast<std::uint8_t>(rd());
  }
  return id;
}

Result<StunMessage> decodeStun(std::span<const std::uint8_t> bytes) {
  // This comes first because the header reads below go up to byte 19, and the subtraction in the
  // length check would wrap around for a shorter message.
  if (bytes.size() < kStunHeaderSize) {
    return err("stun: message of " + std::to_string(bytes.size()) + " bytes is shorter than its 20-byte header");
  }
  // ChannelData fails here: its channel numbers start at 0x4000, which sets one of these two bits.
  if ((bytes[0] & 0xC0) != 0) return err("stun: not a STUN message (the first two bits are not zero)");
  if (be32(bytes.data() + 4) != kMagicCookie) return err("stun: no magic cookie");
  const std::size_t length = be16(bytes.data() + 2);
  if (length % 4 != 0) return err("stun: length " + std::to_string(length) + " is not a multiple of 4");
  // Requiring an exact match lets the walk below use the end of `bytes` as the end of the
  // attributes.
  if (length != bytes.size() - kStunHeaderSize) {
    return err("stun: length " + std::to_string(length) + " does not match the " +
               std::to_string(bytes.size() - kStunHeaderSize) + " bytes after the header");
  }
  StunMessage m;
  const std::uint16_t type = be16(bytes.data());
  // The two class bits sit at bits 4 and 8 of the type, between the method's bits, so the method
  // is put together from three pieces. For 0x0113 the method is 0x003 (allocate) and the class is
  // 2 + 1 = 3, an error.
  m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<StunClass>(((type & 0x0100) >> 7) | ((type & 0x0010) >> 4));
  std::copy(bytes.begin() + 8, bytes.begin() + 20, m.transactionId.begin());

  std::size_t pos = kStunHeaderSize;
  // `pos` stands at an attribute header on each round. It moves on by at least 4 bytes and, thanks
  // to the check against `room`, never beyond the end, so the loop ends even with empty values.
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return err("stun: attribute header cut short at byte " + std::to_string(pos));
    const std::uint16_t atype = be16(bytes.data() + pos);
    const std::size_t alen = be16(bytes.data() + pos + 2);
    const std::size_t room = bytes.size() - pos - 4;
    // Rounds up to a multiple of four: 5 becomes 8. The value passed on keeps its real length
    // `alen`; only the step to the next attribute uses the padded one.
    const std::size_t padded = (alen + 3) & ~std::size_t{3};
    if (padded > room) {
      return err("stun: " + attrName(atype) + " of " + std::to_string(alen) +
                 " bytes runs past the end of the message");
    }
    const auto value = bytes.subspan(pos + 4, alen);
    // Tested ahead of hasIntegrity, because a FINGERPRINT after MESSAGE-INTEGRITY must still be
    // checked.
    if (atype == attr::fingerprint) {
      if (pos + 4 + padded != bytes.size()) return err("stun: FINGERPRINT is not the last attribute");
      if (alen != 4) return err("stun: FINGERPRINT is " + std::to_string(alen) + " bytes, not 4");
      // The checksum covers everything before this attribute, including the header's length as
      // received. That length already counts the FINGERPRINT, which is why finish() sets it before
      // computing the CRC.
      if ((crc32(bytes.first(pos)) ^ kFingerprintXor) != be32(value.data())) {
        return err("stun: FINGERPRINT does not match the message");
      }
      m.fingerprinted = true;
    } else if (m.hasIntegrity) {
      // Whatever follows MESSAGE-INTEGRITY (but FINGERPRINT) is not covered by it: ignored.
    } else if (atype == attr::messageIntegrity) {
      // The size is settled here, but the digest itself waits for verifyIntegrity, since no key is
      // at hand while decoding.
      if (alen != kIntegritySize) {
        return err("stun: MESSAGE-INTEGRITY is " + std::to_string(alen) + " bytes, not 20");
      }
      m.hasIntegrity = true;
      m.integrityOffset = pos;
    } else if (auto s = decodeAttribute(m, atype, value); !s) {
      return err(s.error());
    }
    pos += 4 + padded;
  }
  m.raw.assign(bytes.begin(), bytes.end());
  return m;
}

// Recomputes the digest from message.raw, not from the decoded fields, so changing those fields
// has no effect on the result.
Status verifyIntegrity(const StunMessage& message, std::span<const std::uint8_t> key) {
  if (!message.hasIntegrity) return err("stun: the message carries no MESSAGE-INTEGRITY");
  if (key.empty()) return err("stun: no key to check MESSAGE-INTEGRITY with");
  const std::size_t at = message.integrityOffset;
  // StunMessage is a plain struct whose fields can be set by anyone, so the offset is checked
  // again before it is used to index `raw`.
  if (at < kStunHeaderSize || at + 4 + kIntegritySize > message.raw.size()) {
    return err("stun: MESSAGE-INTEGRITY lies outside the message");
  }
  // The digest covers the message up to the attribute, with the header's length counting up
  // to the end of MESSAGE-INTEGRITY as if nothing followed it.
  std::vector<std::uint8_t> covered(message.raw.begin(), message.raw.begin() + static_cast<std::ptrdiff_t>(at));
  // With the attribute at byte 40 the length becomes 40 - 20 + 24 = 44. If a FINGERPRINT followed,
  // the received header would say 52, and hashing that would never match.
  put16(covered.data() + 2, static_cast<std::uint16_t>(at - kStunHeaderSize + 4 + kIntegritySize));
  const auto want = hmacSha1(key, covered);
  const auto* got = message.raw.data() + at + 4;
  const std::string_view a(reinterpret_cast<const char*>(want.data()), want.size());
  const std::string_view b(reinterpret_cast<const char*>(got), kIntegritySize);
  if (!constantTimeEqual(a, b)) return err("stun: MESSAGE-INTEGRITY does not match (wrong credentials?)");
  return {};
}

// The result is the HMAC key that TurnAuth carries. User "u", realm "r" and password "p" hash the
// text "u:r:p"; the 2 extra bytes reserved are for the colons.
std::array<std::uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                         std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  std::array<std::uint8_t, 16> out{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), out.data(), &size, EVP_md5(), nullptr);
  return out;
}

// Writes the 20-byte header, spreading method and class over the type in the reverse of
// decodeStun: allocate (0x003) with success (2) gives 0x0103.
StunBuilder::StunBuilder(std::uint16_t method, StunClass cls, const TransactionId& id) {
  const auto c = static_cast<std::uint16_t>(cls);
  const auto type = static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                               ((method & 0x0F80) << 2) | ((c & 0x1) << 4) | ((c & 0x2) << 7));
  // A constructor has no result to return, so the error is stored; the add calls then do nothing
  // and finish() reports it.
  if (method > 0x0FFF) error_ = "stun: method " + hex16(method) + " does not fit in 12 bits";
  bytes_.reserve(128);
  append16(bytes_, type);
  // A placeholder for the length, which finish() fills in.
  append16(bytes_, 0);
  append32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), id.begin(), id.end());
}

// Every other add function ends up here. After a first error calls are ignored, so a chain needs
// only one check, at finish().
StunBuilder& StunBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  if (error_) return *this;
  const std::size_t padded = (value.size() + 3) & ~std::size_t{3};
  // Room is kept for MESSAGE-INTEGRITY and FINGERPRINT, which finish() may add.
  if (value.size() > 0xFFFF || bytes_.size() - kStunHeaderSize + 4 + padded + 24 + 8 > 0xFFFF) {
    // The bound is the header's 16-bit length. The 24 bytes reserved are MESSAGE-INTEGRITY (4 +
    // 20) and the 8 are FINGERPRINT (4 + 4), so the casts in finish() cannot cut the length short.
    error_ = "stun: " + attrName(type) + " of " + std::to_string(value.size()) + " bytes makes the message too long";
    return *this;
  }
  append16(bytes_, type);
  // The length field holds the unpadded size, so that the receiver can tell the value from its
  // padding.
  append16(bytes_, static_cast<std::uint16_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.resize(bytes_.size() + (padded - value.size()), 0);
  return *this;
}

StunBuilder& StunBuilder::addText(std::uint16_t type, std::string_view text) {
  if (error_) return *this;
  if (text.size() > maxTextBytes(type)) {
    error_ = "stun: " + attrName(type) + " of " + std::to_string(text.size()) + " bytes is too long";
    return *this;
  }
  if (!isValidUtf8(text)) {
    error_ = "stun: " + attrName(type) + " is not valid UTF-8";
    return *this;
  }
  return add(type, bytesOf(text));
}

// Writes 8 bytes for IPv4 and 20 for IPv6, the only sizes decodeAddress accepts.
StunBuilder& StunBuilder::addAddress(std::uint16_t type, const TransportAddress& a) {
  std::vector<std::uint8_t> v{0, static_cast<std::uint8_t>(a.ipv6 ? 0x02 : 0x01)};
  append16(v, a.port);
  v.insert(v.end(), a.ip.begin(), a.ip.begin() + (a.ipv6 ? 16 : 4));
  return add(type, v);
}

StunBuilder& StunBuilder::addXorAddress(std::uint16_t type, const TransportAddress& a) {
  TransactionId id{};
  // The id is read back from bytes 8 to 19 of the header that the constructor wrote.
  std::copy(bytes_.begin() + 8, bytes_.begin() + 20, id.begin());
  const auto pad = xorPad(id);
  TransportAddress x = a;
  x.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  // All 16 bytes are masked whatever the family; for IPv4 addAddress writes only the first four,
  // so the rest does not matter.
  for (std::size_t i = 0; i < 16; ++i) x.ip[i] ^= pad[i];
  return addAddress(type, x);
}

StunBuilder& StunBuilder::addU32(std::uint16_t type, std::uint32_t value) {
  std::vector<std::uint8_t> v;
  append32(v, value);
  return add(type, v);
}

// The opposite of decodeErrorCode: 438 is stored as class 4 and number 38.
StunBuilder& StunBuilder::addErrorCode(int code, std::string_view reason) {
  if (error_) return *this;
  if (code < 300 || code > 699) {
    error_ = "stun: error code " + std::to_string(code) + " is not from 300 to 699";
    return *this;
  }
  if (reason.size() > kMaxText || !isValidUtf8(reason)) {
    error_ = "stun: ERROR-CODE reason is too long or not UTF-8";
    return *this;
  }
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::errorCode, v);
}

// The protocol goes in the top byte with three zero bytes after it: 17 becomes 0x11000000.
StunBuilder& StunBuilder::addRequestedTransport(std::uint8_t protocol) {
  return addU32(attr::requestedTransport, std::uint32_t{protocol} << 24);
}

// The channel takes the upper two bytes, the lower two stay zero. Any number is accepted here;
// channelBindRequest checks the range.
StunBuilder& StunBuilder::addChannelNumber(std::uint16_t channel) {
  return addU32(attr::channelNumber, std::uint32_t{channel} << 16);
}

Result<std::vector<std::uint8_t>> StunBuilder::finish(std::span<const std::uint8_t> integrityKey, bool fingerprint) {
  if (error_) return err(*error_);
  // Works on a copy, so the builder stays unsealed and can be finished again with another key.
  std::vector<std::uint8_t> out = bytes_;
  if (!integrityKey.empty()) {
    // The length must already count the digest attribute that is about to be appended, as
    // verifyIntegrity expects. For a bare header it is 24.
    put16(out.data() + 2, static_cast<std::uint16_t>(out.size() - kStunHeaderSize + 4 + kIntegritySize));
    const auto mac = hmacSha1(integrityKey, out);
    append16(out, attr::messageIntegrity);
    append16(out, kIntegritySize);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    // FINGERPRINT comes after MESSAGE-INTEGRITY because its CRC covers that attribute too. A bare
    // header with a digest is 44 bytes, so the length set here is 44 - 20 + 8 = 32.
    put16(out.data() + 2, static_cast<std::uint16_t>(out.size() - kStunHeaderSize + 8));
    const std::uint32_t crc = crc32(out) ^ kFingerprintXor;
    append16(out, attr::fingerprint);
    append16(out, 4);
    append32(out, crc);
  }
  // Repeats the value already set when something was appended; without key and fingerprint this is
  // the only place the length is written.
  put16(out.data() + 2, static_cast<std::uint16_t>(out.size() - kStunHeaderSize));
  return out;
}

namespace {

// The three credential texts must go in before finish(), so that the digest covers them. If one is
// too long or not UTF-8, the builder keeps the error and finish() returns it.
Result<std::vector<std::uint8_t>> sealed(StunBuilder& b, const TurnAuth* auth) {
  if (!auth) return b.finish({}, true);
  b.addText(attr::username, auth->username).addText(attr::realm, auth->realm).addText(attr::nonce, auth->nonce);
  return b.finish(auth->key, true);
}

}  // namespace

Result<std::vector<std::uint8_t>> bindingRequest(const TransactionId& id) {
  return StunBuilder(method::binding, StunClass::request, id).finish({}, true);
}

Result<std::vector<std::uint8_t>> allocateRequest(const TransactionId& id, const TurnAuth* auth,
                                                  std::optional<std::uint32_t> lifetime) {
  StunBuilder b(method::allocate, StunClass::request, id);
  b.addRequestedTransport(kTransportUdp);
  // Tests for presence, not for a non-zero value: without a lifetime the attribute is left out,
  // while a lifetime of 0 is sent as 0.
  if (lifetime) b.addU32(attr::lifetime, *lifetime);
  return sealed(b, auth);
}

Result<std::vector<std::uint8_t>> refreshRequest(const TransactionId& id, const TurnAuth& auth,
                                                 std::optional<std::uint32_t> lifetime) {
  StunBuilder b(method::refresh, StunClass::request, id);
  if (lifetime) b.addU32(attr::lifetime, *lifetime);
  return sealed(b, &auth);
}

// Each peer adds 12 bytes for IPv4 or 24 for IPv6. A list too long for one message fails in
// finish() and is not split.
Result<std::vector<std::uint8_t>> createPermissionRequest(const TransactionId& id, const TurnAuth& auth,
                                                          std::span<const TransportAddress> peers) {
  if (peers.empty()) return err("stun: a CreatePermission request needs at least one peer address");
  StunBuilder b(method::createPermission, StunClass::request, id);
  for (const auto& p : peers) b.addXorAddress(attr::xorPeerAddress, p);
  return sealed(b, &auth);
}

Result<std::vector<std::uint8_t>> channelBindRequest(const TransactionId& id, const TurnAuth& auth,
                                                     std::uint16_t channel, const TransportAddress& peer) {
  // Refused before anything is built, since the builder itself would accept any 16-bit channel.
  if (channel < kFirstChannel || channel > kLastChannel) {
    return err("stun: channel " + hex16(channel) + " is not from 0x4000 to 0x4FFF");
  }
  StunBuilder b(method::channelBind, StunClass::request, id);
  b.addChannelNumber(channel).addXorAddress(attr::xorPeerAddress, peer);
  return sealed(b, &auth);
}

// The data keeps its exact length in the attribute header, whatever padding follows. Data too
// large for one message makes finish() return an error.
Result<std::vector<std::uint8_t>> sendIndication(const TransactionId& id, const TransportAddress& peer,
                                                 std::span<const std::uint8_t> data) {
  StunBuilder b(method::send, StunClass::indication, id);
  b.addXorAddress(attr::xorPeerAddress, peer).add(attr::data, data);
  return b.finish({}, true);
}

}  // namespace korvane::reach
