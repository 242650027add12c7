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

// Lower-cases one run of valid UTF-8. The case mapping is the full one of the Unicode default
// (final sigma included) with no language tailoring, so that the same name gives the same
// key whatever the user's locale.
void appendLower(std::string& out, std::string_view run) {
  if (run.empty()) return;
  std::size_t length = 0;
  std::unique_ptr<std::uint8_t, FreeDeleter> lower(
      u8_tolower(bytes(run), run.size(), nullptr, nullptr, nullptr, &length));
  if (!lower) {
    // Only an allocation failure gets here (the run is valid); keep the text rather than lose it.
    out.append(run);
    return;
  }
  out.append(reinterpret_cast<const char*>(lower.get()), length);
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // u8_tolower refuses invalid UTF-8 as a whole; lower the valid runs and copy every invalid
  // byte as it is.
  while (!s.empty()) {
    const std::uint8_t* bad = u8_check(bytes(s), s.size());
    if (bad == nullptr) {
      appendLower(out, s);
      break;
    }
    const auto valid = static_cast<std::size_t>(bad - bytes(s));
    appendLower(out, s.substr(0, valid));
    out.push_back(s[valid]);
    s.remove_prefix(valid + 1);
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
