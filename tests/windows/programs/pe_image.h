// Reads what the Windows loader will make of a built program from the file alone: the load
// configuration's DependentLoadFlags and the libraries of the import table. For tests; works
// on bytes in memory, so it never maps or runs the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::testing {

struct PeImage {
  std::uint32_t loadConfigRva = 0;   // the data directory's load configuration entry
  std::uint32_t loadConfigSize = 0;
  std::uint32_t loadConfigStructSize = 0;  // the structure's own first field
  std::size_t loadConfigFileOffset = 0;    // where the structure lies in the file
  std::uint16_t dependentLoadFlags = 0;
  std::vector<std::string> imports;  // library names of the import table, as written
};

// Fails for anything but a well-formed 64-bit PE image; an image without a load configuration
// reads with loadConfigRva 0.
Result<PeImage> readPeImage(std::string_view file);

// Byte offsets inside a 64-bit PE file, for tests that damage one on purpose.
std::size_t loadConfigEntryOffset(std::string_view file);

}  // namespace korvane::testing
