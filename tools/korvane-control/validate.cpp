/*
 * Turns a registration request, a new user name or a route into either nullopt or a message naming
 * the first rule it breaks, and converts mesh host indexes to addresses. Checks run in a fixed
 * order and stop at the first failure, so later ones can rely on what earlier ones proved. Device
 * and user names share one text check, and a request hands its advertised routes one by one to the
 * route check. No state is kept between calls.
 */
#include "validate.h"

#include "base/encoding.h"
#include "base/ip_text.h"
#include "base/text.h"

namespace korvane::control {
namespace {

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // decodeUtf8 moves i past the character it reads; the loop has no other step.
    char32_t c = decodeUtf8(s, i);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return true;
  }
  return false;
}

std::optional<std::string> checkText(std::string_view what, std::string_view s, std::size_t maxChars) {
  // Validity comes first because the scan and the count below both work on decoded characters. The
  // limit is in code points, so a 64-character name may take more than 64 bytes.
  if (!isValidUtf8(s)) return std::string(what) + " is not valid UTF-8";
  if (hasControl(s)) return std::string(what) + " contains control characters";
  if (codePointCount(s) > maxChars) return std::string(what) + " is too long";
  return std::nullopt;
}

}  // namespace

// Index 258 gives 100.64.1.2.
std::string meshAddress(std::int64_t index) {
  std::uint32_t a = kMeshBase + static_cast<std::uint32_t>(index);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

std::optional<std::int64_t> nextMeshIndex(std::int64_t index) {
  constexpr std::int64_t kSize = std::int64_t{1} << (32 - kMeshPrefix);
  for (std::int64_t i = index + 1; i < kSize; ++i) {
    // The base ends in a zero byte, so the low byte of the index is the last octet. After 254,
    // both 255 and 256 are skipped and 257 is returned.
    std::int64_t last = i & 0xff;
    if (last != 0 && last != 0xff) return i;
  }
  return std::nullopt;
}

std::optional<std::string> checkRequest(const types::RegisterRequest& r) {
  if (trimSpace(r.Name).empty()) return "device name is empty";
  if (auto bad = checkText("device name", r.Name, kMaxDeviceNameChars)) return bad;
  auto key = base64Decode(r.PublicKey);
  if (!key || key->size() != 32) return "public key is not a base64 WireGuard key";
  if (r.Endpoints.size() > kMaxEndpoints) return "too many endpoints";
  for (const auto& e : r.Endpoints) {
    if (e.size() > kMaxFieldBytes) return "endpoint is too long";
  }
  if (r.AdvertisedRoutes.size() > kMaxRoutes) return "too many advertised routes";
  for (const auto& route : r.AdvertisedRoutes) {
    if (auto bad = checkRoute(route)) return bad;
  }
  for (const std::string* field : {&r.SetupKey, &r.Username, &r.Token, &r.DeviceID, &r.InviteCode, &r.NetworkID}) {
    if (field->size() > kMaxFieldBytes) return "a field is too long";
  }
  if (r.Password.size() > kMaxPasswordBytes) return "password is too long";
  return std::nullopt;
}

std::optional<std::string> checkNewUsername(std::string_view username) {
  if (trimSpace(username).empty()) return "user name is empty";
  // An all-blank name has already been reported as empty.
  if (trimSpace(username) != username) return "user name begins or ends with blanks";
  return checkText("user name", username, kMaxUsernameChars);
}

std::optional<std::string> checkRoute(std::string_view cidr) {
  std::string quoted = "advertised route \"" + std::string(cidr.substr(0, kMaxFieldBytes)) + "\"";
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return quoted + " has no prefix length";
  std::string_view addr = cidr.substr(0, slash);
  std::string_view len = cidr.substr(slash + 1);
  auto bits = parseInt(len);
  // The first-digit test refuses a signed length such as "+8", whatever parseInt accepts.
  if (!bits || len.empty() || len[0] < '0' || len[0] > '9') return quoted + " has a bad prefix length";
  if (auto v4 = parseIPv4(addr)) {
    if (*bits < 0 || *bits > 32) return quoted + " has a bad prefix length";
    std::uint32_t a = (std::uint32_t{(*v4)[0]} << 24) | (std::uint32_t{(*v4)[1]} << 16) |
                      (std::uint32_t{(*v4)[2]} << 8) | (*v4)[3];
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately.
    std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
    if ((a & ~mask) != 0) return quoted + " has host bits set";
    if (*bits == 0) return quoted + " is the whole internet; offer an exit node instead";
    int common = *bits < kMeshPrefix ? static_cast<int>(*bits) : kMeshPrefix;
    std::uint32_t cmask = ~std::uint32_t{0} << (32 - common);
    if ((a & cmask) == (kMeshBase & cmask)) return quoted + " overlaps the mesh range " + kMeshCIDR;
    return std::nullopt;
  }
  if (auto v6 = parseIPv6(addr)) {
    if (*bits < 0 || *bits > 128) return quoted + " has a bad prefix length";
    // Walks the bits after the prefix, highest first in each byte: for /64 it starts at the top
    // bit of byte 8. A /128 has none to test.
    for (int i = static_cast<int>(*bits); i < 128; ++i) {
      if (((*v6)[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) return quoted + " has host bits set";
    }
    if (*bits == 0) return quoted + " is the whole internet; offer an exit node instead";
    return std::nullopt;
  }
  return quoted + " is not an IP prefix";
}

}  // namespace korvane::control
