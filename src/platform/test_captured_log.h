// The program's log lines written from a test's point on, read back as text. Test helper only;
// one at a time (the log is process-wide).
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform::testing {

class CapturedLog {
 public:
  CapturedLog() { logToFile(std::fopen(dir_.file("log").c_str(), "w")); }
  ~CapturedLog() { logToFile(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything written so far (each line is flushed as it is written), with "\n" line ends on
  // every system: read as text, as it was written.
  std::string text() const {
    std::ifstream in(dir_.file("log"));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  TempDir dir_;
};

}  // namespace korvane::platform::testing
