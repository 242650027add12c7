/*
 * Decodes, trims, validates and counts UTF-8 text, and adds byte-wise helpers for ASCII case,
 * splitting, joining, XML and integers. decodeUtf8 alone judges whether a sequence is well formed;
 * the loops that call it pass an index which it moves by at least one byte, so they end on
 * malformed input too. It reads s[i] unchecked, so a caller must make sure that i is below the
 * size. The trimming functions return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <charconv>

namespace korvane {

bool isUnicodeSpace(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decodeUtf8(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (0x80 to 0xBF) and leads from 0xF8 up start no sequence.
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead is consumed, so the byte that broke the sequence is read again as a start:
      // E4 B8 78 gives U+FFFD twice, then 'x'.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bits alone are not enough: C0 AF yields 0x2F, below the two-byte minimum 0x80 (overlong),
  // and ED A0 80 yields the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// The caller must pass a valid code point, as nothing is checked here. U+6587 takes the three-byte
// branch and becomes E6 96 87.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trimLeftSpace(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    // Decoding moves a copy of the index, so i still points at the first character to keep when
    // the loop stops.
    if (!isUnicodeSpace(decodeUtf8(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trimRightSpace(std::string_view s) noexcept {
  // Walk forward so multi-byte sequences are decoded from their start.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = decodeUtf8(s, i);
    // i is already past the character just decoded, so end falls right behind the last one that is
    // not a space; all-space text leaves it at 0.
    if (!isUnicodeSpace(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) noexcept { return trimRightSpace(trimLeftSpace(s)); }

bool isValidUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (decodeUtf8(s, i) == 0xFFFD) {
      // A literal U+FFFD is three bytes long; a decoding error advances by one.
      if (i - start != 3) return false;
    }
  }
  return true;
}

std::size_t codePointCount(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decodeUtf8(s, i);
  return n;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start again and again without moving on, so the text stays
  // one piece.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty: "a,b," split at "," gives "a", "b" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::int64_t> parseInt(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further: "-9223372036854775808" passes, and the unsigned
    // subtraction wraps to the bit pattern of INT64_MIN.
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::string xmlEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input never sees its own output, so the ampersand of a new entity is
  // not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace korvane
