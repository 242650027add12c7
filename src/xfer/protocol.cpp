#include "xfer/protocol.h"

#include <array>
#include <atomic>
#include <cstring>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace korvane::xfer {

namespace {

constexpr std::array<std::uint8_t, 6> kMagic = {'T', 'S', 'A', 'L', 1, 1};
constexpr const char* kForeign = "不是文件快传";

// Room for "-999" from unique and "-<id>.partial" beside the stored name within the 255 bytes
// (Linux) or 255 UTF-16 units (Windows) a name may have.
constexpr std::size_t kMaxStoredNameBytes = 200;
constexpr std::size_t kMaxKeptExtensionBytes = 32;

void putBig(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t getBig(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

std::string validUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) appendUtf8(out, decodeUtf8(s, i));
  return out;
}

bool forbiddenInName(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::strchr("<>:\"/\\|?*", c) != nullptr;
}

bool reservedDeviceName(std::string_view name) {
  // Windows looks at the part before the first dot, ignoring spaces at its end.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  stem = asciiLower(stem);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  // Windows takes the superscript digits one to three (U+00B9, U+00B2, U+00B3) and 0 as port
  // numbers too.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

// The UTF-8 length of a bidirectional control at the start of `s`, 0 when there is none: the
// embeddings and overrides U+202A-U+202E, the isolates U+2066-U+2069, the marks U+200E, U+200F
// and the Arabic letter mark U+061C.
std::size_t bidiControlAt(std::string_view s) {
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == 0xD8 && b(1) == 0x9C) return 2;
  if (b(0) != 0xE2) return 0;
  if (b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE))) return 3;
  if (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) return 3;
  return 0;
}

std::string withoutBidiControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = bidiControlAt(s.substr(i)); n > 0) {
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

void dropTrailingDotsAndSpaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// The longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::string_view cutAtCharacter(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

Status writeHeader(const WriteFn& write, std::string_view name, std::int64_t size) {
  if (name.size() > kMaxNameBytes) name = name.substr(0, kMaxNameBytes);
  std::string buf(kHeaderFixedBytes + name.size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
  std::memcpy(p, kMagic.data(), kMagic.size());
  putBig(p + 6, name.size(), 2);
  std::memcpy(p + 8, name.data(), name.size());
  putBig(p + 8 + name.size(), static_cast<std::uint64_t>(size), 8);
  return write(bytesOf(buf));
}

Status readFull(const ReadFn& read, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = read(buffer.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return err(got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return {};
}

Result<Header> readHeader(const ReadFn& read) {
  std::array<std::uint8_t, 8> head{};
  if (auto s = readFull(read, head); !s) return std::unexpected(s.error());
  if (std::memcmp(head.data(), kMagic.data(), kMagic.size()) != 0) return err(kForeign);
  std::string name(getBig(head.data() + 6, 2), '\0');
  if (auto s = readFull(read, {reinterpret_cast<std::uint8_t*>(name.data()), name.size()}); !s) {
    return std::unexpected(s.error());
  }
  std::array<std::uint8_t, 8> size{};
  if (auto s = readFull(read, size); !s) return std::unexpected(s.error());
  Header h;
  h.name = validUtf8(cleanName(name));
  if (h.name.empty()) return err(kForeign);
  h.size = static_cast<std::int64_t>(getBig(size.data(), 8));
  if (h.size < 0 || h.size > kMaxFileSize) return err("文件大小不正确");
  return h;
}

std::string cleanName(std::string_view name) {
  std::string p = withoutBidiControls(name);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // A drive designator is dropped on every system, so both read a name alike.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    p.erase(0, 2);
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = ".";
  if (p != "/") {
    const auto slash = p.rfind('/');
    if (slash != std::string::npos) p.erase(0, slash + 1);
  }
  std::string out(trimSpace(p));
  if (out.empty() || out == "." || out == ".." || out.find_first_of("/\\") != std::string::npos) return "";
  return out;
}

std::string safeName(std::string_view name) {
  std::string s = validUtf8(name);
  for (char& c : s) {
    if (forbiddenInName(static_cast<unsigned char>(c))) c = '_';
  }
  dropTrailingDotsAndSpaces(s);
  // One byte is kept free for the "_" before a reserved name.
  const std::size_t budget = kMaxStoredNameBytes - 1;
  if (s.size() > budget) {
    const auto dot = s.rfind('.');
    std::string ext;
    if (dot != std::string::npos && dot > 0 && s.size() - dot <= kMaxKeptExtensionBytes) ext = s.substr(dot);
    std::string stem(cutAtCharacter(std::string_view(s).substr(0, s.size() - ext.size()), budget - ext.size()));
    dropTrailingDotsAndSpaces(stem);
    s = stem + ext;
  }
  if (s.empty()) return "_";
  if (reservedDeviceName(s)) s.insert(0, "_");
  return s;
}

Result<std::string> unique(const std::string& path) {
  if (!platform::fileExists(path)) return path;
  const auto sep = path.find_last_of("/\\");
  const std::size_t base = sep == std::string::npos ? 0 : sep + 1;
  auto dot = path.rfind('.');
  if (dot == std::string::npos || dot < base) dot = path.size();
  const std::string stem = path.substr(0, dot);
  const std::string ext = path.substr(dot);
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + ext;
    if (!platform::fileExists(candidate)) return candidate;
  }
  return err("no free name for " + path);
}

std::string newID() {
  std::array<std::uint8_t, 8> b{};
  if (!platform::randomBytes(b)) {
    // The system's random source does not fail in practice; an id is no secret, but it must
    // not repeat, so a counter keeps ids apart should it ever happen.
    static std::atomic<std::uint64_t> counter{0};
    putBig(b.data(), ++counter, 8);
  }
  return hexEncode(b);
}

std::string joinHostPort(std::string_view ip, int port) {
  if (ip.find(':') != std::string_view::npos) return "[" + std::string(ip) + "]:" + std::to_string(port);
  return std::string(ip) + ":" + std::to_string(port);
}

}  // namespace korvane::xfer
