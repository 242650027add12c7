// The lexical path helpers of fs.h, the same rules on every system; only the separator and
// the volume prefix come from the OS folder (path_rules.h).
#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/path_rules.h"
#include "platform/system.h"

namespace korvane::platform {

using path_detail::isSeparator;
using path_detail::kSeparator;
using path_detail::volumeLength;

namespace {

std::size_t lastSeparator(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    if (isSeparator(p[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  // The volume ("C:", "\\server\share") stays in front with its separators made the system's.
  const std::size_t vol = volumeLength(p);
  std::string volume(p.substr(0, vol));
  for (char& c : volume) {
    if (isSeparator(c)) c = kSeparator;
  }
  p.remove_prefix(vol);
  if (p.empty()) {
    if (vol > 2 && volume.size() > 2) return volume;  // a UNC share
    return volume.empty() ? "." : volume + ".";
  }
  const bool rooted = isSeparator(p[0]);
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // out[0, dotdot) can no longer be backtracked over by "..".
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back(kSeparator);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSeparator(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && r + 1 < n && p[r + 1] == '.' && (r + 2 == n || isSeparator(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != kSeparator) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && !isSeparator(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return volume + out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string both(a);
  // "C:" joined with "x" must stay relative to the drive's current folder: "C:x".
  if (!(a.size() == 2 && a[1] == ':' && volumeLength(a) == 2)) both.push_back(kSeparator);
  both.append(b);
  return cleanPath(both);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  p.remove_prefix(volumeLength(p));
  while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
  if (p.empty()) return std::string(1, kSeparator);
  const auto slash = lastSeparator(p);
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string dirName(std::string_view p) {
  const std::size_t vol = volumeLength(p);
  const auto slash = lastSeparator(p.substr(vol));
  if (slash == std::string_view::npos) return vol == 0 ? "." : cleanPath(p.substr(0, vol));
  return cleanPath(p.substr(0, vol + slash + 1));
}

Result<std::string> path_detail::tempPathBeside(const std::string& path) {
  std::array<std::uint8_t, 8> rnd{};
  if (auto st = randomBytes(rnd); !st) return err(st.error());
  return joinPath(dirName(path), "." + baseName(path) + ".tmp-" + hexEncode(rnd));
}

}  // namespace korvane::platform
