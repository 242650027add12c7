#include "platform/unicode.h"

#include "platform/windows/win_util.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/punycode.h"

namespace korvane::platform {

using windows_detail::narrow;
using windows_detail::widen;

namespace {

// Length of the valid UTF-8 sequence at the start of s, 0 when it is not one.
std::size_t validSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

std::wstring mapCase(std::wstring_view in, DWORD flags) {
  if (in.empty()) return {};
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in.data(), static_cast<int>(in.size()),
                                nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::wstring(in);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in.data(), static_cast<int>(in.size()), out.data(), n,
                  nullptr, nullptr, 0);
  return out;
}

void appendLower(std::string& out, std::string_view run) {
  if (run.empty()) return;
  const std::wstring wide = widen(run);
  // Each code point on its own, like everywhere else: some systems' case tables write a final
  // sigma at the end of a word, and a name must not lower differently from a question.
  std::wstring lower;
  lower.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size();) {
    const std::size_t n = (IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1])) ? 2 : 1;
    lower += mapCase(std::wstring_view(wide).substr(i, n), LCMAP_LOWERCASE);
    i += n;
  }
  // The capital sharp s (U+1E9E) is missing from some systems' case tables.
  for (wchar_t& c : lower) {
    if (c == 0x1e9e) c = 0x00df;
  }
  out += narrow(lower);
}

std::wstring normalize(NORM_FORM form, const std::wstring& in) {
  if (in.empty()) return in;
  int n = ::NormalizeString(form, in.c_str(), static_cast<int>(in.size()), nullptr, 0);
  for (int attempt = 0; attempt < 4 && n > 0; ++attempt) {
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    const int got = ::NormalizeString(form, in.c_str(), static_cast<int>(in.size()), out.data(), n);
    if (got > 0) {
      out.resize(static_cast<std::size_t>(got));
      return out;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    n = -got;  // the estimate grew
    if (n <= 0) n = static_cast<int>(out.size()) * 2;
  }
  return {};
}

bool isAscii(std::wstring_view s) {
  for (wchar_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The deviation characters of UTS #46: non-transitional processing keeps them, where the
// IDNA 2003 rules that IdnToAscii follows on some systems would map or drop them.
bool isDeviation(wchar_t c) { return c == 0x00df || c == 0x03c2 || c == 0x200c || c == 0x200d; }

// UTF-16 to code points; an unpaired surrogate stays as it is.
std::u32string codePoints(std::wstring_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = static_cast<std::uint16_t>(s[i]);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size()) {
      const char32_t lo = static_cast<std::uint16_t>(s[i + 1]);
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
        ++i;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::wstring utf16(std::u32string_view s) {
  std::wstring out;
  for (char32_t c : s) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xd800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xdc00 + (c & 0x3ff)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// The longest label the system's IDNA check takes; a longer one is still a valid key (the
// names table is not DNS on the wire), checked by the rules that do not need the system.
constexpr std::size_t kSystemLabelLimit = 63;

Status checkLabel(const std::wstring& label, std::string_view name, std::size_t asciiLength) {
  // IDNA's hyphen rules for labels that are or stand for Unicode: no hyphen at either end, and
  // none in the third and fourth place, which is reserved for encodings like "xn--".
  if (label.front() == L'-' || label.back() == L'-' ||
      (label.size() >= 4 && label[2] == L'-' && label[3] == L'-')) {
    return err("idna: invalid hyphen in a label of " + std::string(name));
  }
  if (asciiLength > kSystemLabelLimit) return {};
  // The system checks everything else: prohibited and unassigned code points, bidi rules.
  std::wstring probe = label;
  for (wchar_t& c : probe) {
    if (isDeviation(c)) c = L'a';
  }
  wchar_t out[256];
  if (::IdnToAscii(0, probe.c_str(), static_cast<int>(probe.size()), out, 256) <= 0) {
    // Read before anything else can replace it: the text below is made by FormatMessage.
    const DWORD code = ::GetLastError();
    return err("idna: invalid label in " + std::string(name) + ": " + windows_detail::errorReason(code),
               static_cast<int>(code));
  }
  return {};
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Invalid bytes are copied as they are, and the valid runs between them lowered.
  std::size_t runStart = 0, i = 0;
  while (i < s.size()) {
    const std::size_t n = validSequence(s.substr(i));
    if (n == 0) {
      appendLower(out, s.substr(runStart, i - runStart));
      out.push_back(s[i]);
      ++i;
      runStart = i;
    } else if (n == 1 && s[i] == '\0') {
      // LCMapStringEx stops at nothing, but keep NULs out of the system's hands anyway.
      appendLower(out, s.substr(runStart, i - runStart));
      out.push_back('\0');
      ++i;
      runStart = i;
    } else {
      i += n;
    }
  }
  appendLower(out, s.substr(runStart));
  return out;
}

Result<std::string> idnaToAscii(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return err("idna: name contains a NUL byte");
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = validSequence(name.substr(i));
    if (n == 0) return err("idna: name is not valid UTF-8");
    i += n;
  }
  // UTS #46 mapping: compatibility forms (full-width letters) to their plain ones, lower
  // case, then composed form. The ideographic and full-width full stops separate labels.
  std::wstring mapped = normalize(NormalizationKC, widen(name));
  mapped = normalize(NormalizationC, mapCase(mapped, LCMAP_LOWERCASE));
  if (mapped.empty() && !name.empty()) return err("idna: cannot normalise " + std::string(name));
  for (wchar_t& c : mapped) {
    if (c == 0x3002 || c == 0xff0e || c == 0xff61) c = L'.';
  }

  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = mapped.find(L'.', start);
    const std::wstring label = mapped.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
    if (isAscii(label)) {
      std::string ascii = narrow(label);
      if (ascii.size() >= 4 && ascii.starts_with("xn--")) {
        // An encoded label must decode, and to something that is itself a valid label.
        auto points = punycodeDecode(ascii.substr(4));
        const std::wstring decoded = points ? utf16(*points) : std::wstring();
        if (decoded.empty() || isAscii(decoded)) {
          return err("idna: invalid punycode label " + ascii);
        }
        if (auto st = checkLabel(decoded, name, ascii.size()); !st) return err(st.error());
        auto again = punycodeEncode(*points);
        if (!again || *again != ascii.substr(4)) return err("idna: invalid punycode label " + ascii);
      }
      out += ascii;
    } else {
      auto encoded = punycodeEncode(codePoints(label));
      if (!encoded) return err("idna: cannot encode " + std::string(name));
      if (auto st = checkLabel(label, name, 4 + encoded->size()); !st) return err(st.error());
      out += "xn--" + *encoded;
    }
    if (dot == std::wstring::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace korvane::platform
