#include "peer/hslimit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/fake_clock.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;

SourceKey Src(uint8_t last) {
  SourceKey k{};
  k[0] = 1;
  k[16] = last;
  return k;
}

// Offers one message every `gap` for `span` (both ends included) and counts the allowed ones.
int Offer(HandshakeLimiter& l, veln::testing::FakeClock& clock, const SourceKey& src,
          base::Duration gap, base::Duration span) {
  int allowed = 0;
  for (base::Duration t{}; t <= span; t += gap) {
    if (l.Allow(src, clock.Now())) allowed++;
    clock.Advance(gap);
  }
  return allowed;
}

TEST(HandshakeLimiterTest, EachSourceGetsItsBurstThenItsRate) {
  struct Case {
    const char* name;
    base::Duration gap;
    base::Duration span;
    int want;
  };
  const Case cases[] = {
      {"flood for one second", 1ms, 1s, 5 + 20},
      {"flood for ten seconds", 100us, 10s, 5 + 200},
      {"just at the rate", 50ms, 2s, 41},
      {"slower than the rate", 100ms, 2s, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veln::testing::FakeClock clock;
    HandshakeLimiter l;
    EXPECT_EQ(Offer(l, clock, Src(1), c.gap, c.span), c.want);
  }

  // The burst is five messages at once, and a quiet second refills it.
  veln::testing::FakeClock clock;
  HandshakeLimiter l;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    int allowed = 0;
    for (int i = 0; i < 50; i++) allowed += l.Allow(Src(1), clock.Now()) ? 1 : 0;
    EXPECT_EQ(allowed, 5);
    clock.Advance(1s);
  }
}

TEST(HandshakeLimiterTest, SourcesAreIndependentUnderTheOverallCap) {
  veln::testing::FakeClock clock;
  HandshakeLimiter l({.per_source = 20, .burst = 5, .overall = 40, .overall_burst = 12});
  // A flooding source does not use up a quiet one's bucket.
  for (int i = 0; i < 100; i++) l.Allow(Src(1), clock.Now());
  int quiet = 0;
  for (int i = 0; i < 5; i++) quiet += l.Allow(Src(2), clock.Now()) ? 1 : 0;
  EXPECT_EQ(quiet, 5);
  // Together: 12 at once, then 40 a second, however many sources share it.
  clock.Advance(10s);
  int allowed = 0;
  for (int step = 0; step <= 1000; step++) {
    for (uint8_t s = 10; s < 30; s++) allowed += l.Allow(Src(s), clock.Now()) ? 1 : 0;
    clock.Advance(1ms);
  }
  EXPECT_EQ(allowed, 12 + 40);
}

TEST(HandshakeLimiterTest, TimeGoingBackwardsGivesNoCredit) {
  veln::testing::FakeClock clock;
  clock.Advance(10s);
  HandshakeLimiter l;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(l.Allow(Src(1), clock.Now()));
  EXPECT_FALSE(l.Allow(Src(1), clock.Now() - 5s));
  EXPECT_FALSE(l.Allow(Src(1), clock.Now()));
  EXPECT_TRUE(l.Allow(Src(1), clock.Now() + 50ms));
}

TEST(HandshakeLimiterTest, TableIsBoundedAndIdleSourcesMakeRoom) {
  veln::testing::FakeClock clock;
  HandshakeLimiter l({.per_source = 20, .burst = 5, .max_sources = 3});
  for (uint8_t s = 1; s <= 3; s++) ASSERT_TRUE(l.Allow(Src(s), clock.Now()));
  // Every bucket is in use: a fourth source waits.
  EXPECT_FALSE(l.Allow(Src(4), clock.Now()));
  EXPECT_EQ(l.SourcesForTest(), 3u);
  // A bucket that has refilled is as good as none and gives way. The table is scanned at most
  // once per refill time (a burst's worth, 250 ms), so a flood of new sources costs no scan each.
  clock.Advance(200ms);
  EXPECT_FALSE(l.Allow(Src(4), clock.Now()));
  clock.Advance(50ms);
  EXPECT_TRUE(l.Allow(Src(4), clock.Now()));
  EXPECT_EQ(l.SourcesForTest(), 1u);
  // A source that gave way is new again, with its whole burst.
  int allowed = 0;
  for (int i = 0; i < 20; i++) allowed += l.Allow(Src(1), clock.Now()) ? 1 : 0;
  EXPECT_EQ(allowed, 5);
}

TEST(HandshakeLimiterTest, KeysDifferingInAnyByteAreDifferentSources) {
  veln::testing::FakeClock clock;
  HandshakeLimiter l;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(l.Allow(Src(1), clock.Now()));
  ASSERT_FALSE(l.Allow(Src(1), clock.Now()));
  for (size_t byte = 0; byte < SourceKey{}.size(); byte++) {
    SCOPED_TRACE(byte);
    SourceKey k = Src(1);
    k[byte] ^= 0x80;
    EXPECT_TRUE(l.Allow(k, clock.Now()));
  }
}

}  // namespace
}  // namespace veln::peer
