/*
 * Converts code points to Punycode and back. Both directions copy the ASCII characters first, then
 * handle the others as insertions ordered by code point and position, each written as a
 * variable-length number. Encoder and decoder must move n, delta and bias in step, so a change to
 * adapt or the constants affects both.
 */
#include "platform/punycode.h"

#include <cstdint>
#include <limits>

namespace korvane::platform {

namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Sets the next bias from the size of the last delta, so that similar deltas take few digits. The
// first delta is damped harder because it also spans the jump from 128 to the first code point.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> digitValue(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> punycodeEncode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    // Some unhandled code point is at least n here, so the scan finds one.
    std::uint32_t m = kMax;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Dividing first keeps the multiplication and addition below from wrapping.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        // For "bücher", delta is (252 - 128) * 6 + 1 = 745, which gives the digits 10, 21, 0 and
        // the result "bcher-kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycodeDecode(std::string_view encoded) {
  std::u32string output;
  // The last hyphen is the delimiter, since the ASCII part may hold hyphens itself. A leading one
  // leaves b at 0 and then fails as a digit.
  std::size_t b = encoded.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    if (static_cast<unsigned char>(encoded[j]) >= 0x80) return std::nullopt;
    output.push_back(static_cast<unsigned char>(encoded[j]));
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t in = b > 0 ? b + 1 : 0; in < encoded.size();) {
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return std::nullopt;
      const auto d = digitValue(encoded[in++]);
      if (!d) return std::nullopt;
      if (*d > (kMax - i) / w) return std::nullopt;
      i += *d * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (*d < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto len = static_cast<std::uint32_t>(output.size() + 1);
    // The ++i below leaves i at least 1, so oldi is 0 only on the first pass.
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > kMax - n) return std::nullopt;
    // i carries both values: 745 with len 6 adds 124 to n, giving 252, and leaves position 1.
    n += i / len;
    i %= len;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff) || n < 0x80) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

}  // namespace korvane::platform
