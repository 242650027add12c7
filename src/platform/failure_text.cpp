/*
 * Builds the quoted strings and capitalised method names that failure messages are made of; each
 * function works on its argument alone.
 */
#include "platform/failure_text.h"

#include <cctype>

#include "base/text.h"

namespace korvane::platform {

std::string text_detail::quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string text_detail::methodWord(std::string_view method) {
  std::string out = asciiLower(method.empty() ? "GET" : method);
  // std::toupper is undefined for a negative char, hence the unsigned cast.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace korvane::platform
