#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/json.h"
#include "base/text.h"

namespace korvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII other than the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether any of the eight bytes in w is not plain: below 0x20, the quote, the backslash or
// beyond ASCII. Each test is exact for "any byte" (a borrow only starts at a byte that matched).
bool anyNotPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
  const std::uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return ((w & kHigh) | control | quote | backslash) != 0;
}

// Appends s as a quoted JSON string; false, with nothing appended, when s is not valid UTF-8.
bool appendQuoted(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    // Plain text eight bytes at a time.
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (anyNotPlain(w)) break;
    }
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t start = i;
      // A literal U+FFFD is three bytes long; a decoding error advances by one.
      if (decodeUtf8(s, i) == 0xFFFD && i - start != 3) {
        out.resize(mark);
        return false;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

template <class N>
void appendNumber(std::string& out, N v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void Writer::key(std::string_view k) {
  string(k);
  out_ += ':';
  comma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  // Invalid UTF-8 is rare: the tree's own dump replaces it, so both give the same text.
  if (!appendQuoted(out_, s)) out_ += dumpCompact(Json(std::string(s)));
  done();
}

void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  done();
}

void Writer::number(std::int64_t v) {
  separate();
  appendNumber(out_, v);
  done();
}

void Writer::number(std::uint64_t v) {
  separate();
  appendNumber(out_, v);
  done();
}

void Writer::null() {
  separate();
  out_ += "null";
  done();
}

void Writer::raw(std::string_view text) {
  separate();
  out_ += text;
  done();
}

void put(Writer& w, const char* key, std::string_view v) {
  w.key(key);
  w.string(v);
}
void put(Writer& w, const char* key, const char* v) { put(w, key, std::string_view(v)); }
void put(Writer& w, const char* key, bool v) {
  w.key(key);
  w.boolean(v);
}
void put(Writer& w, const char* key, std::int64_t v) {
  w.key(key);
  w.number(v);
}
void put(Writer& w, const char* key, const std::vector<std::string>& v) {
  putArray(w, key, [&](Writer& list) {
    for (const auto& s : v) list.string(s);
  });
}
void putNullable(Writer& w, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return putNull(w, key);
  put(w, key, v);
}
void putOmitEmpty(Writer& w, const char* key, std::string_view v) {
  if (!v.empty()) put(w, key, v);
}
void putOmitEmpty(Writer& w, const char* key, const char* v) { putOmitEmpty(w, key, std::string_view(v)); }
void putOmitEmpty(Writer& w, const char* key, bool v) {
  if (v) put(w, key, v);
}
void putUnsigned(Writer& w, const char* key, std::uint64_t v) {
  w.key(key);
  w.number(v);
}
void putNull(Writer& w, const char* key) {
  w.key(key);
  w.null();
}
void putValue(Writer& w, const char* key, const Json& v) {
  w.key(key);
  w.raw(dumpCompact(v));
}

}  // namespace korvane::json
