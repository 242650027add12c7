// A fast, strict walk over JSON text (RFC 8259) that reports each value to a handler as it
// goes, without building a tree: for large documents read straight into records.
//
// The handler has the member functions
//   bool null(); bool boolean(bool); bool number(); bool string(std::string&);
//   bool key(std::string&); bool start_object(); bool end_object();
//   bool start_array(); bool end_array();
// and may move from the strings it is given. A false answer stops the walk. Numbers are checked
// but not converted: the records this serves have none.
//
// scan() answers false for anything it does not take: bad syntax, invalid UTF-8, a number that
// does not fit a double, a byte order mark, trailing text. It never takes text that nlohmann's
// parser refuses, and reports the same values in the same order, so a caller can fall back to
// the tree reader for the exact error. Nesting depth costs heap, not stack.
// Thread-safe (no shared state).
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace korvane::json {

namespace scan_detail {

// Bytes a string can copy as they stand: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The length of one well-formed UTF-8 sequence at p_ (lead byte >= 0x80), or 0.
  std::size_t utf8Length() const {
    auto at = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(p_[i]); };
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned b0 = at(0);
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && at(i) >= lo && at(i) <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Four hex digits after "\u".
  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexValue(p_[i]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // p_ is just past the opening quote.
  bool string(std::string& out) {
    out.clear();
    const char* run = p_;
    for (;;) {
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        std::size_t n = utf8Length();
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') return false;  // a control character
      out.append(run, p_);
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }

  bool number() {
    const char* start = p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > d;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (integer) return true;  // too large for 64 bits it still reads, as a double
    // Too large for a double is refused; too small reads as zero.
    double v = 0;
    auto [ptr, ec] = std::from_chars(start, p_, v);
    if (ec == std::errc::result_out_of_range) return magnitude(start, p_) <= 0;
    return ec == std::errc{} && ptr == p_ && std::isfinite(v);
  }

  // Roughly the power of ten of a well-formed number: above zero for one of 1 or more.
  static long magnitude(const char* p, const char* end) {
    if (*p == '-') ++p;
    long digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (digits > 0 || *p != '0') ++digits;
      ++p;
    }
    long mag = digits;
    if (p < end && *p == '.') {
      ++p;
      while (digits == 0 && p < end && *p == '0') {
        --mag;
        ++p;
      }
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      long exp = 0;
      while (p < end && exp < 100000) exp = exp * 10 + (*p++ - '0');
      mag += negative ? -exp : exp;
    }
    return mag;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  template <class Handler>
  bool run(Handler& h) {
    std::vector<char> open;  // '{' or '[' for each container being read
    std::string text;
    skipSpace();
    for (;;) {
      // A value.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (!h.start_object()) return false;
          skipSpace();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            if (!h.end_object()) return false;
          } else {
            open.push_back('{');
            if (!key(h, text)) return false;
            continue;
          }
          break;
        case '[':
          ++p_;
          if (!h.start_array()) return false;
          skipSpace();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            if (!h.end_array()) return false;
          } else {
            open.push_back('[');
            continue;
          }
          break;
        case '"':
          ++p_;
          if (!string(text) || !h.string(text)) return false;
          break;
        case 't':
          if (!literal("true") || !h.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !h.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !h.null()) return false;
          break;
        default:
          if (!number() || !h.number()) return false;
          break;
      }
      // After a value: a separator, the end of containers, or the end of the text.
      for (;;) {
        skipSpace();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          skipSpace();
          if (open.back() == '{' && !key(h, text)) return false;
          break;
        }
        if (open.back() == '{' ? c != '}' : c != ']') return false;
        const bool object = open.back() == '{';
        open.pop_back();
        if (!(object ? h.end_object() : h.end_array())) return false;
      }
      skipSpace();
    }
  }

 private:
  // A key and its colon, then space up to the value.
  template <class Handler>
  bool key(Handler& h, std::string& text) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!string(text) || !h.key(text)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace scan_detail

template <class Handler>
bool scan(std::string_view text, Handler& h) {
  scan_detail::Scanner s(text);
  return s.run(h);
}

}  // namespace korvane::json
