/*
 * Tests the verdicts of replay::Window: a table of short counter sequences probes the edges of the
 * window, and one long stream checks steady reordered traffic. A verdict depends on the calls
 * before it, so each table case gets its own Window and its steps must run in the order given.
 * Only the result of Check is examined, not the bitmap.
 */
#include "replay/window.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace veln::replay {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(WindowTest, AcceptsEachCounterOnce) {
  struct Step {
    uint64_t counter;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The limits follow from the distance to the highest accepted counter. After 100, counter 37 is
  // 63 behind and still has a bit, while 36 is 64 behind and is refused unseen.
  const Case cases[] = {
      {"in order, then a repeat", {{0, true}, {1, true}, {2, true}, {1, false}}},
      {"first counter repeated", {{0, true}, {0, false}}},
      {"edge of the window", {{100, true}, {37, true}, {37, false}, {36, false}}},
      {"jump resets the bitmap",
       {{5, true}, {200, true}, {150, true}, {136, false}, {137, true}, {5, false}}},
      {"first frame may be late", {{1000, true}, {999, true}, {936, false}, {937, true}}},
      {"reordered inside the window",
       {{10, true}, {8, true}, {9, true}, {7, true}, {8, false}, {11, true}, {10, false}}},
      {"advance by exactly 63 keeps the old bit", {{0, true}, {63, true}, {0, false}, {1, true}}},
      {"advance by exactly 64 forgets everything",
       {{0, true}, {64, true}, {0, false}, {1, true}, {1, false}}},
      {"advance by 65", {{1, true}, {66, true}, {2, false}, {3, true}}},
      {"bits survive several small advances",
       {{1, true}, {3, true}, {2, true}, {40, true}, {2, false}, {3, false}, {4, true}}},
      {"top of the counter range",
       {{kMax - 1, true}, {kMax, true}, {kMax, false}, {kMax - 63, true}, {kMax - 64, false}}},
      {"zero after a large start", {{63, true}, {0, true}, {0, false}}},
      {"zero just outside", {{64, true}, {0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    for (size_t i = 0; i < c.steps.size(); i++) {
      EXPECT_EQ(w.Check(c.steps[i].counter), c.steps[i].want)
          << "step " << i << " counter " << c.steps[i].counter;
    }
  }
}

// Every counter of a long reordered stream is accepted exactly once.
TEST(WindowTest, LongStreamWithLocalReordering) {
  Window w;
  std::vector<uint64_t> order;
  for (uint64_t base = 0; base < 10000; base += 8) {
    // In a block 0 follows 3 and 4 follows 7, so a counter is at most 3 behind the highest
    // accepted one.
    for (uint64_t k : {3, 1, 0, 2, 7, 5, 6, 4}) order.push_back(base + k);
  }
  for (uint64_t c : order) ASSERT_TRUE(w.Check(c)) << c;
  // The highest counter is now 9999, so 9936 is 63 behind: these are refused as replays, not as
  // too old.
  for (uint64_t c = 10000 - 64; c < 10000; c++) EXPECT_FALSE(w.Check(c)) << c;
}

}  // namespace
}  // namespace veln::replay
