/*
 * Finds its way through a PE image by the offsets the file itself stores. headersOf comes first:
 * it checks the signatures and locates the data directories and the section table. fileOffset then
 * uses the sections to turn relative virtual addresses, which count from where the image is
 * loaded, into positions in the file. readPeImage joins the two to read the load configuration and
 * then walk the import table, and returns an error text at the first structure it can't place. The
 * bytes are only viewed, so the caller's buffer must outlive the call.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

namespace korvane::testing {
namespace {

constexpr std::uint16_t kPe32Plus = 0x20b;
constexpr std::size_t kImportEntry = 1;
constexpr std::size_t kLoadConfigEntry = 10;
// A two-byte field, so the structure must be at least 80 bytes long to hold it.
constexpr std::size_t kDependentLoadFlagsAt = 78;

class Reader {
 public:
  explicit Reader(std::string_view file) : file_(file) {}
  template <typename T>
  std::optional<T> at(std::size_t offset) const {
    // The offset is tested first so that the subtraction can't wrap. In a file of 100 bytes, four
    // bytes at 98 are refused because only 2 remain.
    if (offset > file_.size() || file_.size() - offset < sizeof(T)) return std::nullopt;
    T v;
    // Copied rather than cast, since an offset in the file need not be aligned for T.
    std::memcpy(&v, file_.data() + offset, sizeof v);
    return v;
  }

 private:
  std::string_view file_;
};

struct Headers {
  std::size_t optional = 0;      // offset of the optional header
  std::size_t sections = 0;      // offset of the section table
  std::uint16_t sectionCount = 0;
  std::uint32_t directoryCount = 0;
};

Result<Headers> headersOf(std::string_view file) {
  Reader r(file);
  if (file.substr(0, 2) != "MZ") return err("not a PE file: no MZ header");
  const auto pe = r.at<std::uint32_t>(0x3c);
  // The length is given because the signature holds zero bytes; without it the view would end
  // after "PE".
  if (!pe || file.substr(*pe, 4) != std::string_view("PE\0\0", 4)) return err("not a PE file: no PE signature");
  Headers h;
  // Counted from the signature: 4 bytes of it, then a 20-byte file header with the section count
  // at 2 and the optional header's size at 16, which puts the optional header at 24.
  const auto count = r.at<std::uint16_t>(*pe + 6);
  const auto optionalSize = r.at<std::uint16_t>(*pe + 20);
  h.optional = *pe + 24;
  const auto magic = r.at<std::uint16_t>(h.optional);
  const auto dirs = r.at<std::uint32_t>(h.optional + 108);
  if (!count || !optionalSize || !magic || !dirs) return err("truncated PE headers");
  if (*magic != kPe32Plus) return err("not a 64-bit (PE32+) image");
  // Entries of 8 bytes start at 112, so 16 of them need a size of at least 240. This keeps
  // directory lookups from running into the section table.
  if (112 + std::size_t(*dirs) * 8 > *optionalSize) return err("data directory runs past the optional header");
  h.sectionCount = *count;
  h.sections = h.optional + *optionalSize;
  h.directoryCount = *dirs;
  return h;
}

// The file offset of `size` bytes at a relative virtual address, when a section holds them in
// the file.
std::optional<std::size_t> fileOffset(std::string_view file, const Headers& h, std::uint32_t rva, std::size_t size) {
  Reader r(file);
  for (std::size_t i = 0; i < h.sectionCount; ++i) {
    const std::size_t s = h.sections + i * 40;
    const auto va = r.at<std::uint32_t>(s + 12), raw = r.at<std::uint32_t>(s + 16), ptr = r.at<std::uint32_t>(s + 20);
    if (!va || !raw || !ptr) return std::nullopt;
    // Measured by the section's size in the file, so bytes that exist only in memory don't match.
    // With va 0x1000, raw 0x200 and ptr 0x400, four bytes at 0x1010 lie at 0x410, while four at
    // 0x11fe end at 0x1202 and are refused. The 64-bit sums keep high addresses from wrapping.
    if (rva >= *va && std::uint64_t(rva) + size <= std::uint64_t(*va) + *raw) {
      const std::size_t off = *ptr + (rva - *va);
      if (off + size <= file.size()) return off;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Gives nothing when no zero byte ends the text or it is longer than 255 characters.
std::optional<std::string> stringAt(std::string_view file, std::size_t offset) {
  if (offset >= file.size()) return std::nullopt;
  const auto end = file.find('\0', offset);
  if (end == std::string_view::npos || end - offset > 255) return std::nullopt;
  return std::string(file.substr(offset, end - offset));
}

}  // namespace

// 0 means the headers were refused; it can't be a real entry, as the file starts with "MZ".
std::size_t loadConfigEntryOffset(std::string_view file) {
  auto h = headersOf(file);
  return h ? h->optional + 112 + kLoadConfigEntry * 8 : 0;
}

Result<PeImage> readPeImage(std::string_view file) {
  auto h = headersOf(file);
  if (!h) return std::unexpected(h.error());
  Reader r(file);
  PeImage image;
  auto directory = [&](std::size_t entry) -> std::pair<std::uint32_t, std::uint32_t> {
    // An entry past the count reads like a cleared one, so callers test only for address 0.
    if (entry >= h->directoryCount) return {0, 0};
    const std::size_t at = h->optional + 112 + entry * 8;
    return {r.at<std::uint32_t>(at).value_or(0), r.at<std::uint32_t>(at + 4).value_or(0)};
  };

  std::tie(image.loadConfigRva, image.loadConfigSize) = directory(kLoadConfigEntry);
  if (image.loadConfigRva != 0) {
    // Asking for at least 4 bytes covers the read of the structure's own size even if the
    // directory says 0; asking for the full size covers the flags read below.
    const auto off = fileOffset(file, *h, image.loadConfigRva, std::max<std::size_t>(image.loadConfigSize, 4));
    if (!off) return err("the load configuration lies outside the file's sections");
    image.loadConfigFileOffset = *off;
    image.loadConfigStructSize = *r.at<std::uint32_t>(*off);
    if (image.loadConfigSize >= kDependentLoadFlagsAt + 2)
      image.dependentLoadFlags = *r.at<std::uint16_t>(*off + kDependentLoadFlagsAt);
  }

  const std::uint32_t importRva = directory(kImportEntry).first;
  if (importRva != 0) {
    // Descriptors of 20 bytes, the library name's address at 12, ended by an empty one.
    for (std::uint32_t at = importRva;; at += 20) {
      const auto off = fileOffset(file, *h, at, 20);
      if (!off) return err("the import table runs outside the file's sections");
      if (file.substr(*off, 20).find_first_not_of('\0') == std::string_view::npos) break;
      // One byte is enough to place the name; stringAt finds its end.
      const auto nameOff = fileOffset(file, *h, *r.at<std::uint32_t>(*off + 12), 1);
      const auto name = nameOff ? stringAt(file, *nameOff) : std::nullopt;
      if (!name) return err("an import names no readable library");
      image.imports.push_back(*name);
      // Bounds the walk when no empty descriptor turns up: the 1001st name fails.
      if (image.imports.size() > 1000) return err("the import table does not end");
    }
  }
  return image;
}

}  // namespace korvane::testing
