// A fresh, empty folder for one test, removed with everything in it at the end of the test.
// Test helper only; not thread-safe.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace korvane::wg {

class TestDir {
 public:
  TestDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      auto p = base / ("korvane-wg-test-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(p)) {
        path_ = p.string();
        break;
      }
    }
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvane::wg
