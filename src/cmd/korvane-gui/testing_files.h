// Small file helpers for the desktop shell's tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/windows/win_util.h"

namespace korvane::gui::testing {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file in the folder of the running test program (where the build puts the programs).
inline std::wstring besideThisProgram(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

}  // namespace korvane::gui::testing
