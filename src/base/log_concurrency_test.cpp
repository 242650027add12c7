// Lines logged from several threads at once: the ring holds whole lines, each thread's in the
// order it wrote them, and reading it meanwhile sees a consistent picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace korvane {
namespace {

TEST(RecentLogConcurrency, WritersAndReaders) {
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done) {
      const auto lines = recentLogLines();
      if (lines.size() > kRecentLogLines) ++badReads;
      for (const auto& l : lines) {
        if (l.empty() || l.back() == '\n') ++badReads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) logLine("ring-writer " + std::to_string(w) + " " + std::to_string(i));
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(badReads, 0);

  const auto lines = recentLogLines();
  ASSERT_EQ(lines.size(), kRecentLogLines);
  std::map<int, int> lastOf;  // writer -> the last number seen of it
  for (const auto& l : lines) {
    const auto at = l.find("ring-writer ");
    ASSERT_NE(at, std::string::npos) << l;
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "ring-writer %d %d", &w, &i), 2) << l;
    auto [it, fresh] = lastOf.try_emplace(w, i);
    if (!fresh) {
      EXPECT_GT(i, it->second) << l;
      it->second = i;
    }
  }
  // Nothing was logged after the writers: the newest line is the last of one of them.
  EXPECT_NE(lines.back().find(" " + std::to_string(kLines - 1)), std::string::npos) << lines.back();
}

}  // namespace
// Threads that are still winding down when the program exits log after static destructors
// have run: they must find the log, its ring and its hidden texts whole.
TEST(LogDeathTest, ThreadsLoggingThroughExitFindTheLogWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logToFile(std::tmpfile());
        hideInLog("a-secret-of-the-exit-test");
        for (int i = 0; i < 4; ++i) {
          std::thread([] {
            for (;;) logLine("still winding down, a-secret-of-the-exit-test");
          }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace korvane
