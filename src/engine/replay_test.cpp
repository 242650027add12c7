/*
 * Feeds counter sequences to the replay window and checks each verdict: first a table with a fresh
 * window per case, then a long run whose gaps are filled in reverse.
 */
#include "engine/replay.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/messages.h"

namespace korvane::engine {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

TEST(ReplayWindow, Table) {
  // W is 8128, so after W + 10 = 8138 counter 10 lies exactly W behind and is too old, while 11
  // lies 8127 behind and still passes.
  const std::uint64_t W = ReplayWindow::kWindowSize;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order and duplicates", {{0, true}, {1, true}, {1, false}, {0, false}, {2, true}}},
      {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}}},
      {"counter 0 after the window advanced", {{0, true}, {W + 10, true}, {0, false}}},
      {"counter 0 unseen but too old", {{W + 10, true}, {0, false}, {10, false}, {11, true}}},
      {"window edges", {{W, true}, {1, true}, {0, false}, {W, false}, {W + 1, true}, {1, false}, {2, true}}},
      {"a big jump clears old bits", {{1, true}, {1000000, true}, {1000000 - W + 1, true}, {1000000 - W + 1, false}}},
      {"reordered by 8,000", {{8100, true}, {100, true}, {100, false}, {99, true}}},
      {"reject after messages", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~0ull, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (const auto& s : c.steps) EXPECT_EQ(w.check(s.counter), s.accepted) << c.name << " counter " << s.counter;
  }
}

TEST(ReplayWindow, EveryCounterOnceAcrossWordBoundaries) {
  ReplayWindow w;
  const std::uint64_t n = 20000;
  for (std::uint64_t i = 0; i < n; i += 2) ASSERT_TRUE(w.check(i));
  // Fills in the odd counters from 19999 down to 11873, which is 8126 behind the highest and so
  // still inside the window.
  for (std::uint64_t i = n - 1; i > n - ReplayWindow::kWindowSize; i -= 2) ASSERT_TRUE(w.check(i)) << i;
  for (std::uint64_t i = n - 1000; i < n; ++i) ASSERT_FALSE(w.check(i)) << i;
}

}  // namespace
}  // namespace korvane::engine
