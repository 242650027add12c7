// The first byte picks the reader; the rest is its input. Whatever decodes must survive a
// write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "client/endpoint.h"
#include "client/state.h"
#include "types/records.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto v = korvane::types::decodeJson<T>(text);
  if (!v) return;
  auto again = korvane::types::decodeJson<T>(korvane::types::encodeJson(*v));
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      roundTrip<korvane::types::RegisterResponse>(text);
      break;
    case 1:
      roundTrip<korvane::types::InviteAnswer>(text);
      break;
    case 2:
      roundTrip<korvane::types::RegisterRequest>(text);
      break;
    case 3: {
      auto s = korvane::client::decodeStateText(text);
      if (s) {
        auto again = korvane::client::decodeStateText(korvane::client::encodeStateText(*s));
        if (!again || !(*again == *s)) std::abort();
      }
      break;
    }
    case 4: {
      const std::string ip = korvane::client::ipv4Text(text);
      if (!ip.empty() && korvane::client::ipv4Text(ip) != ip) std::abort();
      break;
    }
    default: {
      const auto list = korvane::split(text, "\n");
      const auto merged = korvane::client::MergeEndpoints(list);
      // Merging is idempotent.
      if (korvane::client::MergeEndpoints(merged) != merged) std::abort();
      break;
    }
  }
  return 0;
}
