// The first byte picks the reader; the rest is its input. Whatever decodes must survive a
// write and a second read unchanged, and the fast text walk must agree with the tree reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/json_events.h"
#include "base/text.h"
#include "client/endpoint.h"
#include "client/state.h"
#include "types/records.h"
#include "types/records_json.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto v = korvane::types::decodeJson<T>(text);
  auto tree = korvane::json::decode<T>(text);
  if (v.has_value() != tree.has_value()) std::abort();
  if (!v) {
    if (v.error().message() != tree.error().message()) std::abort();
    return;
  }
  if (!(*v == *tree)) std::abort();
  auto again = korvane::types::decodeJson<T>(korvane::types::encodeJson(*v));
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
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
    case 5: {
      // Where the fast walk takes the text, nlohmann's parser takes it too and reports the same.
      // It refuses more only where nlohmann passes over a byte order mark or stops at a NUL byte.
      auto fast = korvane::json::testing::scanEvents(text);
      if (fast && fast != korvane::json::testing::referenceEvents(text)) std::abort();
      const bool quirk = text.starts_with("\xef\xbb\xbf") || text.find('\0') != std::string_view::npos;
      if (!fast && !quirk && korvane::json::testing::referenceEvents(text)) std::abort();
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
