// The relay's fair token-bucket limiter, driven by an explicit clock.
#include "peer/relaylimit.h"

#include <gtest/gtest.h>

#include <vector>

namespace veln::peer {
namespace {

using namespace std::chrono_literals;

identity::PublicKey Key(uint8_t b) {
  identity::PublicKey k;
  k.bytes.fill(b);
  return k;
}

const identity::PublicKey kA = Key(0xa), kB = Key(0xb), kC = Key(0xc);
const base::MonoTime kT0 = base::MonoTime(1000s);

// Senders each offering a 50-byte message every 10 ms (5000 bytes/s, well above every rate
// here) for `secs` seconds; returns the bytes each got through in the last `measured` seconds.
std::vector<double> Busy(fairLimiter& l, const std::vector<identity::PublicKey>& senders,
                         int secs, int measured) {
  std::vector<double> got(senders.size(), 0);
  for (int tick = 0; tick < secs * 100; tick++) {
    const base::MonoTime now = kT0 + tick * 10ms;
    for (size_t i = 0; i < senders.size(); i++) {
      if (l.allow(50, now, senders[i]) && tick >= (secs - measured) * 100) got[i] += 50;
    }
  }
  for (double& g : got) g /= measured;
  return got;
}

TEST(FairLimiterTest, BusySendersShareTheTotalAndStayWithinTheirPerPeerRate) {
  struct Case {
    const char* name;
    int64_t total, per_peer;
    size_t senders;
    double want;  // bytes per second for each sender
  } cases[] = {
      {"one sender gets the total", 1000, 0, 1, 1000},
      {"two senders get half each", 1000, 0, 2, 500},
      {"three senders get a third each", 900, 0, 3, 300},
      {"per-peer rate below the share", 1000, 300, 1, 300},
      {"share below the per-peer rate", 1000, 800, 2, 500},
      // Without a total the per-peer rate still holds for each sender on its own.
      {"per-peer rate without a total", 0, 300, 2, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fairLimiter l = newFairLimiter(c.total, c.per_peer);
    std::vector<identity::PublicKey> senders(c.senders);
    for (size_t i = 0; i < c.senders; i++) senders[i] = Key(static_cast<uint8_t>(i + 1));
    for (double got : Busy(l, senders, 6, 4)) EXPECT_NEAR(got, c.want, c.want * 0.05);
  }
}

TEST(FairLimiterTest, WithoutRatesEverythingPassesAndNoBucketIsKept) {
  fairLimiter l = newFairLimiter(0, 0);
  for (int i = 0; i < 1000; i++) EXPECT_TRUE(l.allow(2048, kT0, kA));
  EXPECT_EQ(l.buckets(), 0u);
  fairLimiter negative = newFairLimiter(-5, -1);
  EXPECT_TRUE(negative.allow(1 << 20, kT0, kA));
}

TEST(FairLimiterTest, NewBucketsStartEmptyAndHoldAtMostOneSecond) {
  fairLimiter l = newFairLimiter(1000, 0);
  EXPECT_FALSE(l.allow(1, kT0, kA));  // the first non-empty message only starts the clock
  EXPECT_TRUE(l.hasBucket(kA));
  EXPECT_TRUE(l.allow(0, kT0, kB));  // an empty one passes and starts B's bucket
  EXPECT_TRUE(l.hasBucket(kB));

  fairLimiter one = newFairLimiter(1000, 0);
  EXPECT_FALSE(one.allow(100, kT0, kA));
  // 5 s of idleness fill the bucket to one second's worth, not five.
  EXPECT_TRUE(one.allow(1000, kT0 + 5s, kA));
  EXPECT_FALSE(one.allow(1, kT0 + 5s, kA));
  EXPECT_FALSE(one.allow(1001, kT0 + 9s, kA));
  // A refused message takes nothing.
  EXPECT_TRUE(one.allow(1000, kT0 + 9s, kA));
}

TEST(FairLimiterTest, IdleBucketsGoOnlyDuringAnotherSendersCall) {
  // A idles for 11 s while B's frames pass: B's calls delete A's bucket, so A's next frame is
  // refused; 0.5 s later A (sharing with B) has half a second of its rate of 500.
  {
    fairLimiter l = newFairLimiter(1000, 0);
    EXPECT_FALSE(l.allow(10, kT0, kA));
    EXPECT_TRUE(l.allow(500, kT0 + 1s, kA));
    EXPECT_FALSE(l.allow(10, kT0 + 1s, kB));
    for (int i = 2; i <= 12; i++) l.allow(10, kT0 + i * 1s, kB);
    EXPECT_FALSE(l.hasBucket(kA));
    EXPECT_FALSE(l.allow(10, kT0 + 12s, kA));
    EXPECT_TRUE(l.allow(250, kT0 + 12500ms, kA));
  }
  // Without other traffic in between, A's bucket survives the 11 s and A's frame passes.
  {
    fairLimiter l = newFairLimiter(1000, 0);
    EXPECT_FALSE(l.allow(10, kT0, kA));
    EXPECT_TRUE(l.allow(900, kT0 + 11s, kA));
  }
  // An idle bucket also leaves once another sender's call finds it over 10 s old, while one
  // idle for exactly 10 s stays.
  {
    fairLimiter l = newFairLimiter(1000, 0);
    l.allow(1, kT0, kA);
    l.allow(1, kT0, kC);
    l.allow(1, kT0 + 5s, kC);
    l.allow(1, kT0 + 10s, kB);
    EXPECT_TRUE(l.hasBucket(kA));
    l.allow(1, kT0 + 15500ms, kB);
    EXPECT_FALSE(l.hasBucket(kA));
    EXPECT_FALSE(l.hasBucket(kC));
    EXPECT_EQ(l.buckets(), 1u);
  }
}

TEST(FairLimiterTest, RemoveForgetsOneSender) {
  fairLimiter l = newFairLimiter(1000, 0);
  l.allow(1, kT0, kA);
  l.allow(1, kT0, kB);
  l.remove(kA);
  l.remove(kC);  // unknown: nothing happens
  EXPECT_FALSE(l.hasBucket(kA));
  EXPECT_TRUE(l.hasBucket(kB));
  // A comes back with a new, empty bucket.
  EXPECT_FALSE(l.allow(1, kT0 + 1s, kA));
}

}  // namespace
}  // namespace veln::peer
