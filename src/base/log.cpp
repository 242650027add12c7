#include "base/log.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <mutex>

#include "base/text.h"

namespace korvane {
namespace {

constexpr std::size_t kMostProgramSecrets = 8;
constexpr std::size_t kMostSessionSecrets = 16;
constexpr std::string_view kHidden = "[hidden]";

// The log's state lives as long as the process and is never destroyed: threads still winding
// down at exit log after static destructors have run, and must find it whole.
std::mutex& logMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Guarded by logMu(): the file, the ring of recent lines (next is where the next one goes,
// count how many are held) and the texts never written.
std::FILE* gFile = nullptr;
std::array<std::string, kRecentLogLines>& ring() {
  static auto* lines = new std::array<std::string, kRecentLogLines>;
  return *lines;
}
std::size_t gNext = 0;
std::size_t gCount = 0;
std::vector<std::string>& programSecrets() {
  static auto* held = new std::vector<std::string>;
  return *held;
}
std::deque<std::string>& sessionSecrets() {
  static auto* held = new std::deque<std::string>;  // oldest first
  return *held;
}

void hideLocked(std::string& line, const std::string& secret) {
  for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + kHidden.size())) {
    line.replace(at, secret.size(), kHidden);
  }
}

void hideSecretsLocked(std::string& line) {
  for (const std::string& s : programSecrets()) hideLocked(line, s);
  for (const std::string& s : sessionSecrets()) hideLocked(line, s);
}

// The line as the ring keeps it: without its line end, cut where a character ends.
std::string ringCopy(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() <= kRecentLogLineBytes) return std::string(line);
  constexpr std::string_view kCut = "…";
  std::size_t end = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t next = i;
    decodeUtf8(line, next);
    if (next + kCut.size() > kRecentLogLineBytes) break;
    end = i = next;
  }
  std::string out(line.substr(0, end));
  out += kCut;
  return out;
}

}  // namespace

std::string logPrefix(std::time_t t) {
  std::tm tm{};
  {
    // localtime keeps static state; the log mutex serialises it with other log users.
    static auto* tmMu = new std::mutex;
    std::lock_guard lock(*tmMu);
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
  hideSecretsLocked(line);
  std::FILE* out = gFile ? gFile : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  ring()[gNext] = ringCopy(line);
  gNext = (gNext + 1) % kRecentLogLines;
  if (gCount < kRecentLogLines) ++gCount;
}

std::vector<std::string> recentLogLines() {
  std::lock_guard lock(logMu());
  std::vector<std::string> out;
  out.reserve(gCount);
  const std::size_t first = (gNext + kRecentLogLines - gCount) % kRecentLogLines;
  for (std::size_t k = 0; k < gCount; ++k) out.push_back(ring()[(first + k) % kRecentLogLines]);
  return out;
}

void hideInLog(std::string secret, HideFor how) {
  if (secret.size() < 8) return;
  std::lock_guard lock(logMu());
  auto& program = programSecrets();
  auto& session = sessionSecrets();
  if (std::find(program.begin(), program.end(), secret) != program.end() ||
      std::find(session.begin(), session.end(), secret) != session.end()) {
    return;
  }
  if (how == HideFor::kProgram) {
    if (program.size() < kMostProgramSecrets) program.push_back(std::move(secret));
    return;
  }
  if (session.size() == kMostSessionSecrets) session.pop_front();
  session.push_back(std::move(secret));
}

}  // namespace korvane
