/*
 * Splits a line on runs of Unicode whitespace; the fields are views into the caller's text, which
 * has to outlive them.
 */
#include "wg/text_fields.h"

#include "base/text.h"

namespace korvane::wg {

std::vector<std::string_view> textFields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    // Saved because decodeUtf8 moves i past the character, while a field ends before it.
    const std::size_t at = i;
    const char32_t c = decodeUtf8(line, i);
    if (isUnicodeSpace(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

}  // namespace korvane::wg
