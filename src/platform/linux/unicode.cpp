#include "platform/unicode.h"

#include <idn2.h>
#include <unicase.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/punycode.h"

namespace korvane::platform {

namespace {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Code point by code point with the simple mapping: no rule looks at the neighbours (the
  // final sigma), so a name and a question holding it lower-case alike wherever they are cut.
  // Invalid bytes are copied as they are.
  while (!s.empty()) {
    ucs4_t c = 0;
    const int n = u8_mbtoucr(&c, bytes(s), s.size());
    if (n <= 0) {
      out.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    std::uint8_t buf[6];
    const int m = u8_uctomb(buf, uc_tolower(c), sizeof buf);
    if (m > 0) {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(n)));
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

std::string normalized(std::string_view s, uninorm_t form) {
  std::size_t n = 0;
  std::unique_ptr<std::uint8_t, FreeDeleter> out(u8_normalize(form, bytes(s), s.size(), nullptr, &n));
  if (!out) return std::string(s);
  return std::string(reinterpret_cast<const char*>(out.get()), n);
}

// Each dot-separated label of s through convert, joined again with dots.
template <typename Convert>
Result<std::string> eachLabel(std::string_view s, Convert convert) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    Result<std::string> label = convert(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!label) return label;
    out += *label;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Result<std::string> encodeLabel(std::string_view label) {
  if (isAscii(label)) return std::string(label);
  std::u32string points;
  for (std::string_view rest = label; !rest.empty();) {
    ucs4_t c = 0;
    const int n = u8_mbtoucr(&c, bytes(rest), rest.size());
    if (n <= 0) return err("idna: name is not valid UTF-8");
    points.push_back(static_cast<char32_t>(c));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // IDNA's hyphen rules: none at either end, none in the third and fourth place.
  if (points.front() == U'-' || points.back() == U'-' || (points.size() >= 4 && points[2] == U'-' && points[3] == U'-'))
    return err("idna: invalid hyphen in label " + std::string(label));
  auto encoded = punycodeEncode(points);
  if (!encoded) return err("idna: cannot encode " + std::string(label));
  return "xn--" + *encoded;
}

// A label whose ASCII form is longer than DNS allows: libidn2 refuses those after its checks,
// but the form is only a key of the names table, so it is made here by the same steps:
// compatibility mapping, lower case, composed form, full stops, then Punycode.
Result<std::string> longLabelToAscii(std::string_view label) {
  std::string mapped = normalized(toLowerUnicode(normalized(label, UNINORM_NFKC)), UNINORM_NFC);
  for (std::size_t at; (at = mapped.find("\u3002")) != std::string::npos;) mapped.replace(at, 3, ".");
  return eachLabel(mapped, encodeLabel);
}

Result<std::string> labelToAscii(std::string_view label) {
  const std::string input(label);
  std::uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(bytes(input), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<std::uint8_t, FreeDeleter> ascii(raw);
  if (rc == IDN2_OK) return ascii ? std::string(reinterpret_cast<const char*>(ascii.get())) : std::string();
  const bool tooLong = rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
  if (tooLong && !isAscii(label)) return longLabelToAscii(label);
  return err(std::string("idna: ") + idn2_strerror(rc), rc);
}

}  // namespace

Result<std::string> idnaToAscii(std::string_view name) {
  // libidn2 reads a C string: a NUL inside the name would silently cut it short.
  if (name.find('\0') != std::string_view::npos) {
    return err("idna: name contains a NUL byte");
  }
  // Label by label: the length limits of a name on the wire do not apply to a key.
  return eachLabel(name, labelToAscii);
}

}  // namespace korvane::platform
