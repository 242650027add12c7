/*
 * Converts bytes to base64 and hexadecimal and back, and compares texts without stopping at the
 * first difference. The base64 decode table is computed from the encoding alphabet at compile
 * time, so the two directions cannot disagree. Malformed input comes back as an error in the
 * Result; hexValue, which the IPv6 parser also uses, signals it with -1.
 */
#include "base/encoding.h"

#include <array>

namespace korvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: 'A' gives 0, '/' gives 63, and bytes outside it, '=' included, give -1.
// Indexing goes through unsigned char because a plain char may be negative.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 <= size because size() - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // Eight bits fill two characters, the second padded with four zero bits: "f" becomes "Zg==".
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Sixteen bits fill three characters with two zero bits to spare: "fo" becomes "Zm8=".
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return err("illegal base64 data at input byte " + std::to_string(text.size() / 4 * 4));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int vals[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // to the table and is refused as -1.
      if (c == '=' && last && k >= 2) {
        vals[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return err("illegal base64 data at input byte " + std::to_string(i + k));
      vals[k] = kDecode[static_cast<unsigned char>(c)];
      if (vals[k] < 0) return err("illegal base64 data at input byte " + std::to_string(i + k));
    }
    const std::uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    // The bits under the padding never reach the output, so they must be zero; otherwise "Zg=="
    // and "Zh==" would both decode to "f". The reported position is the last character before the
    // padding, 1 for "Zh==".
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      return err("illegal base64 data at input byte " + std::to_string(i + 4 - pad - 1));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return err("encoding/hex: odd length hex string");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return err("encoding/hex: invalid byte in hex string");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  // Unequal lengths return at once, so the length is not hidden.
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR keeps any differing bit set: 'c' against 'd' leaves 7, which later equal bytes cannot
    // clear.
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace korvane
