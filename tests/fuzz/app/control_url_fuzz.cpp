// Any text typed as the control-plane address: what is accepted is already in its stored
// form (a second pass gives it back unchanged) and is a plain http(s) origin with a path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/control_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto once = korvane::app::NormalizeControlURL(text);
  if (!once) return 0;
  auto twice = korvane::app::NormalizeControlURL(*once);
  if (!twice || *twice != *once) std::abort();
  if (!once->starts_with("http://") && !once->starts_with("https://")) std::abort();
  if (once->ends_with("/")) std::abort();
  return 0;
}
