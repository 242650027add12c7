// Splitting a line of a tool's output into its white-space separated fields. Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace korvane::wg {

// The fields of `line` between runs of white space (Unicode white space included).
std::vector<std::string_view> textFields(std::string_view line);

}  // namespace korvane::wg
