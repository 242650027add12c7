#include "base/log.h"

#include <ctime>
#include <mutex>

namespace korvane {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
// Guarded by logMu().
std::FILE* gFile = nullptr;

}  // namespace

std::string logPrefix(std::time_t t) {
  std::tm tm{};
  {
    // localtime keeps static state; the log mutex serialises it with other log users.
    static std::mutex tmMu;
    std::lock_guard lock(tmMu);
    tm = *std::localtime(&t);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logToFile(std::FILE* file) {
  std::lock_guard lock(logMu());
  if (gFile) std::fclose(gFile);
  gFile = file;
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMu());
  std::FILE* out = gFile ? gFile : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace korvane
