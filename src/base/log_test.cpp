#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"

namespace korvane {
namespace {

// The lines of `all` that end with "<tag> <n>", as their numbers, in their order.
std::vector<int> numbered(const std::vector<std::string>& all, const std::string& tag) {
  std::vector<int> out;
  const std::string marker = " " + tag + " ";
  for (const auto& line : all) {
    const auto at = line.rfind(marker);
    if (at == std::string::npos) continue;
    out.push_back(std::stoi(line.substr(at + marker.size())));
  }
  return out;
}

TEST(RecentLog, KeepsTheLastLinesOldestFirst) {
  for (int i = 0; i < 250; ++i) logLine("ring-order " + std::to_string(i));
  const auto lines = recentLogLines();
  ASSERT_EQ(lines.size(), kRecentLogLines);
  std::vector<int> want;
  for (int i = 50; i < 250; ++i) want.push_back(i);
  EXPECT_EQ(numbered(lines, "ring-order"), want);
  // Each line as the file has it, with its time prefix and without its line end.
  EXPECT_EQ(lines.back().size(), logPrefix(0).size() + std::string("ring-order 249").size());
  EXPECT_EQ(lines.back().back(), '9');
  EXPECT_EQ(lines.back()[4], '/');
}

TEST(RecentLog, FewerLinesThanRoomComeInOrder) {
  // The ring may hold lines of other tests: only this test's count.
  logLine("ring-few 0");
  logLine("ring-few 1\n");
  logLine("ring-few 2");
  EXPECT_EQ(numbered(recentLogLines(), "ring-few"), (std::vector<int>{0, 1, 2}));
}

TEST(RecentLog, LongLineIsCutAtACharacter) {
  // Three bytes a character, so the room of the line never ends on a character's end by luck.
  std::string message = "ring-long ";
  for (int i = 0; i < 1000; ++i) message += "文";
  logLine(message);
  const std::string last = recentLogLines().back();
  EXPECT_LE(last.size(), kRecentLogLineBytes);
  EXPECT_GT(last.size(), kRecentLogLineBytes - 8);
  EXPECT_TRUE(isValidUtf8(last));
  EXPECT_EQ(last.substr(last.size() - std::string("…").size()), "…");
  EXPECT_NE(last.find("ring-long 文文"), std::string::npos);
}

TEST(RecentLog, HiddenTextReachesNeitherFileNorRing) {
  const std::string token = "c2VjcmV0LXBhbmVsLXRva2Vu";
  hideInLog(token);
  hideInLog("short");  // too short to take: ordinary words stay
  const std::string path = testing::TempDir() + "/hidden_log.txt";
  logToFile(std::fopen(path.c_str(), "w"));
  logLine("xdg-open: no method to open http://127.0.0.1:4000/ui/" + token + "/ (" + token + ") short");
  logToFile(nullptr);
  const std::string last = recentLogLines().back();
  EXPECT_EQ(last.find(token), std::string::npos) << last;
  EXPECT_NE(last.find("/ui/[hidden]/ ([hidden]) short"), std::string::npos) << last;

  std::string file;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) file.append(buf, n);
    std::fclose(f);
  }
  std::remove(path.c_str());
  EXPECT_NE(file.find("xdg-open"), std::string::npos);
  EXPECT_EQ(file.find(token), std::string::npos) << file;
}

TEST(RecentLog, SessionTextsGiveWayToNewerOnesAndTheProgramsStay) {
  const std::string panel = "panel-token-kept-for-good";
  hideInLog(panel);
  std::vector<std::string> sessions;
  for (int i = 0; i < 17; ++i) sessions.push_back("session-token-number-" + std::to_string(100 + i));
  for (const auto& t : sessions) hideInLog(t, HideFor::kSession);
  logLine("oldest " + sessions.front() + " newest " + sessions.back() + " panel " + panel);
  const std::string last = recentLogLines().back();
  EXPECT_NE(last.find("oldest " + sessions.front()), std::string::npos) << "the oldest gave way: " << last;
  EXPECT_NE(last.find("newest [hidden] panel [hidden]"), std::string::npos) << last;
  logLine("second " + sessions[1]);
  EXPECT_NE(recentLogLines().back().find("second [hidden]"), std::string::npos);
}

}  // namespace
}  // namespace korvane
