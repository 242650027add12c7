// Reads a transfer header from arbitrary bytes, handed out in pieces whose sizes the input
// chooses, and checks what a receiver relies on: a name that is plain, valid UTF-8 and safe
// to store, and a header that writes back to the same name and size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "xfer/protocol.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the most a single read gives, as a network would split the stream.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t pos = 0;
  auto h = xfer::readHeader([&](std::span<std::uint8_t> b) -> Result<std::size_t> {
    const std::size_t n = std::min({b.size(), chunk, input.size() - pos});
    std::copy_n(input.data() + pos, n, b.data());
    pos += n;
    return n;
  });
  if (!h) return 0;
  if (h->name.empty() || !isValidUtf8(h->name) || h->name.find('/') != std::string::npos ||
      h->name.find('\\') != std::string::npos || h->name == "." || h->name == "..") {
    std::abort();
  }
  const std::string safe = xfer::safeName(h->name);
  if (safe.empty() || safe.size() > 200 || !isValidUtf8(safe) ||
      safe.find_first_of("<>:\"/\\|?*") != std::string::npos || safe.back() == '.' || safe.back() == ' ') {
    std::abort();
  }
  for (unsigned char c : safe) {
    if (c < 0x20) std::abort();
  }
  // What a sender writes for this name reads back the same, when the name fits and cleaning
  // has nothing more to take (a name can start with a drive designator only after cleaning).
  if (h->name.size() <= xfer::kMaxNameBytes && xfer::cleanName(h->name) == h->name) {
    std::string out;
    (void)xfer::writeHeader(
        [&](std::span<const std::uint8_t> b) {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
          return Status{};
        },
        h->name, h->size);
    std::size_t p2 = 0;
    auto again = xfer::readHeader([&](std::span<std::uint8_t> b) -> Result<std::size_t> {
      const std::size_t n = std::min(b.size(), out.size() - p2);
      std::copy_n(out.data() + p2, n, b.data());
      p2 += n;
      return n;
    });
    if (!again || again->name != h->name || again->size != h->size) std::abort();
  }
  return 0;
}
