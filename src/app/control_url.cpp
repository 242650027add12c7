/*
 * Turns typed or configured text into the one stored spelling of a control-plane address.
 * NormalizeControlURL trims the text, has parseAbsolute split and check it, then joins lower-cased
 * scheme, host as written and percent-encoded path; query and fragment are dropped on the way.
 * parseAbsolute refuses by returning nullopt, and the caller turns each such refusal into the same
 * user message. DefaultControlURL runs the environment value through the same steps and falls back
 * to the built-in address. The functions share no mutable state.
 */
#include "app/control_url.h"

#include <optional>

#include "base/text.h"
#include "client/build_settings.h"
#include "platform/system.h"


namespace korvane::app {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up are
// simply not letters, even where char is signed.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a path may carry as they are; everything else is percent-encoded on output, the
// way a browser would send it.
bool pathCharAsIs(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    // "%" passes because parseAbsolute has already checked that each one starts a valid escape.
    // Encoding it again would turn "%41" into "%2541" and change the address on each pass.
    case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

// Characters that show nothing: a host holding one looks like another host to the user.
bool isInvisible(char32_t c) {
  return c == 0x00ad || c == 0x034f || c == 0x061c || c == 0x115f || c == 0x1160 || c == 0x180e ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
         c == 0x3164 || (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || c == 0xffa0 || (c >= 0xfff0 && c <= 0xfffb) ||
         (c >= 0xe0000 && c <= 0xe0fff);
}

// A registered name (letters, digits, "-", ".", "_", "~", or UTF-8 for internationalised
// names); percent signs, other delimiters, white space and invisible characters are not
// accepted in a host.
bool validRegName(std::string_view h) {
  // The UTF-8 check covers the whole name first, so the decoding below meets only well-formed
  // sequences.
  if (h.empty() || !isValidUtf8(h)) return false;
  for (std::size_t i = 0; i < h.size();) {
    const char c = h[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // decodeUtf8 moves i past the whole sequence; this branch has no step of its own.
      const char32_t cp = decodeUtf8(h, i);
      if (isUnicodeSpace(cp) || isInvisible(cp)) return false;
      continue;
    }
    ++i;
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    return false;
  }
  return true;
}

// Takes the text between the brackets. In "fe80::1%eth0" the part before "%" may hold hex digits,
// ":" and "." and needs at least one ":", while the zone "eth0" must not be empty.
bool validIPv6Literal(std::string_view inside) {
  if (inside.empty()) return false;
  std::size_t zone = inside.find('%');
  std::string_view addr = inside.substr(0, zone);
  if (addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    if (!(isHex(c) || c == ':' || c == '.')) return false;
  }
  if (zone != std::string_view::npos) {
    std::string_view z = inside.substr(zone + 1);
    if (z.empty()) return false;
    for (char c : z) {
      if (!(isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%')) return false;
    }
  }
  return true;
}

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // as written, brackets and port included
  std::string path;    // as written
};

// Splits the text from left to right and gives nullopt at the first rule it breaks. Bytes from
// 0x80 up pass the first loop: validRegName judges them in a host, escapePath encodes them in a
// path.
std::optional<ParsedURL> parseAbsolute(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;  // control characters and blanks
  }
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  ParsedURL u;
  u.scheme = asciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);

  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information

  std::string_view hostPart = authority;
  std::string_view port;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validIPv6Literal(authority.substr(1, close - 1))) return std::nullopt;
    hostPart = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    // The first colon splits host from port. An address such as "::1" without brackets therefore
    // leaves an empty host and is refused, and "h:1:2" fails on the port "1:2".
    std::size_t pc = authority.find(':');
    if (pc != std::string_view::npos) {
      hostPart = authority.substr(0, pc);
      hasPort = true;
      port = authority.substr(pc + 1);
    }
    if (!validRegName(hostPart)) return std::nullopt;
  }
  if (hasPort) {
    if (port.empty()) return std::nullopt;
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
    }
  }
  u.host = std::string(authority);

  // Cutting the query and fragment here lets the caller see the slashes that end the path:
  // "/base///?x=1" gives "/base///".
  std::size_t qf = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, qf);
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A stray "%" must start a valid escape.
    if (path[i] == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2]))) {
      return std::nullopt;
    }
  }
  u.path = std::string(path);
  return u;
}

// Writes each byte outside the allowed set as "%" and two upper-case hex digits, so the byte 0xE3
// becomes "%E3".
std::string escapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (pathCharAsIs(c)) {
      out.push_back(c);
    } else {
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

}  // namespace

// The client:: qualifier matters: without it the function would call itself.
std::string builtinControlURL() { return std::string(client::builtinControlURL()); }

Result<std::string> NormalizeControlURL(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return builtinControlURL();
  auto refused = [] {
    return err("控制面地址需要以 http:// 或 https:// 开头，例如 " + builtinControlURL());
  };
  auto u = parseAbsolute(s);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return refused();
  // Slashes are stripped before escaping; a path of "/" alone becomes empty, leaving just scheme
  // and host.
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return u->scheme + "://" + u->host + escapePath(path);
}

std::string DefaultControlURL() {
  std::string env = std::string(trimSpace(platform::envOrEmpty("KORVANE_CONTROL_URL")));
  if (!env.empty()) {
    // A refused value is passed over without an error, so the caller still gets a usable address.
    if (auto n = NormalizeControlURL(env)) return *n;
  }
  return builtinControlURL();
}

}  // namespace korvane::app
