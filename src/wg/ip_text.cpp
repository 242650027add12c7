/*
 * Turns address and prefix text into one canonical form and answers questions about prefixes bit
 * by bit. parseCIDR fills a Cidr whose bytes keep the host bits; the Cidr methods then work from
 * its fields alone and rely on a prefix length within the family's range, which parseCIDR checks.
 * hostPrefix goes through parseCIDR too.
 */
#include "wg/ip_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ip_text.h"
#include "base/text.h"

namespace korvane::wg {

std::optional<std::string> canonicalIP(std::string_view text) {
  if (auto v4 = parseIPv4(text)) return ipv4Text(*v4);
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  if (auto mapped = mappedIPv4(*v6)) return ipv4Text(*mapped);
  return ipv6Text(*v6);
}

std::string Cidr::mask() const {
  const int total = ipv4 ? 32 : 128;
  std::array<std::uint8_t, 16> m{};
  for (int i = 0; i < total / 8; ++i) {
    const int keep = bits - i * 8;
    // Shifting 0xff00 right by keep leaves the top keep bits set in the low byte, which the cast
    // takes. For an IPv4 /10, byte 0 has keep 10 and gives 255, byte 1 has keep 2 and gives
    // 0x3fc0, cut to 192, and the rest give 0.
    m[static_cast<std::size_t>(i)] =
        keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff00 >> keep);
  }
  if (ipv4) return ipv4Text({m[0], m[1], m[2], m[3]});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[m[static_cast<std::size_t>(i)] >> 4];
    out += kHex[m[static_cast<std::size_t>(i)] & 0xf];
  }
  return out;
}

namespace {

// Whether bit `i` (0 = the first bit of the first byte) is inside a prefix of `bits`.
bool inPrefix(int i, int bits) { return i < bits; }

}  // namespace

bool Cidr::hostBits() const {
  const int total = ipv4 ? 32 : 128;
  for (int i = bits; i < total; ++i) {
    if ((bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) return true;
  }
  return false;
}

std::string Cidr::network() const {
  std::array<std::uint8_t, 16> b = bytes;
  const int total = ipv4 ? 32 : 128;
  for (int i = 0; i < total; ++i) {
    if (!inPrefix(i, bits)) b[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  }
  if (ipv4) return ipv4Text({b[0], b[1], b[2], b[3]}) + "/" + std::to_string(bits);
  Ipv6Bytes v6{};
  std::copy(b.begin(), b.end(), v6.begin());
  return ipv6Text(v6) + "/" + std::to_string(bits);
}

bool Cidr::overlaps(const Cidr& other) const {
  if (ipv4 != other.ipv4) return false;
  const int common = std::min(bits, other.bits);
  for (int i = 0; i < common; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    const unsigned bit = 0x80u >> (i % 8);
    if ((bytes[byte] & bit) != (other.bytes[byte] & bit)) return false;
  }
  return true;
}

std::optional<Cidr> hostPrefix(std::string_view text) {
  const bool v4 = parseIPv4(text).has_value();
  if (!v4 && !parseIPv6(text)) return std::nullopt;
  auto c = parseCIDR(std::string(text) + (v4 ? "/32" : "/128"));
  if (!c) return std::nullopt;
  return *c;
}

Result<Cidr> parseCIDR(std::string_view text) {
  auto bad = [&] { return err("invalid CIDR address: " + std::string(text)); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view host = text.substr(0, slash);
  const std::string_view lenText = text.substr(slash + 1);
  Cidr c;
  int total = 32;
  if (auto v4 = parseIPv4(host)) {
    c.address = ipv4Text(*v4);
    std::copy(v4->begin(), v4->end(), c.bytes.begin());
  } else if (auto v6 = parseIPv6(host)) {
    c.address = *canonicalIP(host);
    std::copy(v6->begin(), v6->end(), c.bytes.begin());
    c.ipv4 = false;
    total = 128;
  } else {
    return bad();
  }
  // Decimal digits only, no sign and no leading zero, as the address itself.
  if (lenText.empty() || lenText.size() > 3 || (lenText.size() > 1 && lenText[0] == '0')) return bad();
  auto len = parseInt(lenText);
  // The upper bound follows the family: "33" is refused after an IPv4 address and taken after an
  // IPv6 one.
  if (!len || *len < 0 || *len > total || lenText.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad();
  }
  c.bits = static_cast<int>(*len);
  return c;
}

}  // namespace korvane::wg
