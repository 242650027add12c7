/*
 * Derives the MAC and cookie keys from a public key, then stamps and checks handshake messages
 * with them. The checker recomputes a source's cookie from a rotating secret instead of storing
 * it, and seals it into a reply. The generator opens that reply and uses the cookie for mac2 on
 * later messages. Both classes need init before anything else.
 */
#include "engine/cookie.h"

#include <cstring>
#include <string_view>

#include "engine/messages.h"

namespace korvane::engine {
namespace {

Bytes sv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The checker hashes its own public key and the generator its peer's, so both ends reach the same
// key.
void labelKey(Key& out, std::string_view label, const Key& pub) {
  blake2s(out.data(), {sv(label), pub});
}

}  // namespace

void CookieChecker::init(const Key& ownPublic) {
  labelKey(mac1Key_, "mac1----", ownPublic);
  labelKey(cookieKey_, "cookie--", ownPublic);
}

bool CookieChecker::checkMac1(const std::uint8_t* msg, std::size_t mac1Offset) const {
  std::uint8_t mac[16];
  blake2sMac(mac, 16, mac1Key_, {Bytes(msg, mac1Offset)});
  return equalConst(Bytes(mac, 16), Bytes(msg + mac1Offset, 16));
}

void CookieChecker::cookieFor(std::uint8_t out[16], const Endpoint& source, Time now) {
  // The secret is renewed when unset, too old, or when the clock went backwards; cookies made from
  // the old one then stop matching.
  if (isZero(secretTime_) || now - secretTime_ >= kCookieRefreshTime || now < secretTime_) {
    randomBytes(secret_);
    secretTime_ = now;
  }
  // Room for 16 IPv6 address bytes and a big-endian port: 51820 is stored as 0xCA, 0x6C.
  std::uint8_t addr[18];
  std::size_t n = source.address.size();
  std::memcpy(addr, source.address.bytes.data(), n);
  addr[n] = std::uint8_t(source.port >> 8);
  addr[n + 1] = std::uint8_t(source.port);
  blake2sMac(out, 16, secret_, {Bytes(addr, n + 2)});
}

bool CookieChecker::checkMac2(const std::uint8_t* msg, std::size_t mac1Offset,
                              const Endpoint& source, Time now) {
  std::uint8_t cookie[16], mac[16];
  cookieFor(cookie, source, now);
  // mac2 also covers the 16 bytes of mac1, hence the offset plus 16.
  blake2sMac(mac, 16, Bytes(cookie, 16), {Bytes(msg, mac1Offset + 16)});
  return equalConst(Bytes(mac, 16), Bytes(msg + mac1Offset + 16, 16));
}

void CookieChecker::createReply(std::uint8_t* out, std::uint32_t receiverIndex,
                                const std::uint8_t* mac1, const Endpoint& source, Time now) {
  std::memset(out, 0, kCookieReplySize);
  out[0] = kCookieReply;
  putLe32(out + 4, receiverIndex);
  randomBytes(std::span<std::uint8_t>(out + 8, 24));
  std::uint8_t cookie[16];
  cookieFor(cookie, source, now);
  // The 16-byte cookie and its tag fill bytes 32 to 63; mac1 as associated data ties the reply to
  // one message.
  xaeadSeal(out + 32, cookieKey_, out + 8, Bytes(cookie, 16), Bytes(mac1, 16));
}

void CookieGenerator::init(const Key& peerPublic) {
  labelKey(mac1Key_, "mac1----", peerPublic);
  labelKey(cookieKey_, "cookie--", peerPublic);
  cookieTime_ = kZeroTime;
  haveLastMac1_ = false;
}

void CookieGenerator::addMacs(std::uint8_t* msg, std::size_t mac1Offset, Time now) {
  // mac1 must be written first, as mac2 is computed over it.
  blake2sMac(msg + mac1Offset, 16, mac1Key_, {Bytes(msg, mac1Offset)});
  std::memcpy(lastMac1_.data(), msg + mac1Offset, 16);
  haveLastMac1_ = true;
  if (!isZero(cookieTime_) && now - cookieTime_ < kCookieRefreshTime && now >= cookieTime_)
    blake2sMac(msg + mac1Offset + 16, 16, cookie_, {Bytes(msg, mac1Offset + 16)});
  else
    std::memset(msg + mac1Offset + 16, 0, 16);
}

bool CookieGenerator::consumeReply(const std::uint8_t* reply, Time now) {
  if (!haveLastMac1_) return false;
  // Opened into a local, so a forged reply leaves the stored cookie untouched.
  std::array<std::uint8_t, 16> cookie;
  if (!xaeadOpen(cookie.data(), cookieKey_, reply + 8, Bytes(reply + 32, 32), lastMac1_))
    return false;
  cookie_ = cookie;
  cookieTime_ = now;
  return true;
}

}  // namespace korvane::engine
