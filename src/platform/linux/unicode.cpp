#include "platform/unicode.h"

#include <idn2.h>
#include <unicase.h>
#include <unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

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

Result<std::string> idnaToAscii(std::string_view name) {
  // libidn2 reads a C string: a NUL inside the name would silently cut it short.
  if (name.find('\0') != std::string_view::npos) {
    return err("idna: name contains a NUL byte");
  }
  const std::string input(name);
  std::uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(bytes(input), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<std::uint8_t, FreeDeleter> ascii(raw);
  if (rc != IDN2_OK) {
    return err(std::string("idna: ") + idn2_strerror(rc), rc);
  }
  if (!ascii) return std::string();
  return std::string(reinterpret_cast<const char*>(ascii.get()));
}

}  // namespace korvane::platform
