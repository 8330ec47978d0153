#include "daemon/link.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tls_pair.h"

namespace veln::daemon {
namespace {

using namespace std::chrono_literals;

// The far end stops reading. Sends (as the manager makes them, possibly under its lock) return
// at once and succeed; the frames that find no room are dropped, counted and logged once per
// ten seconds of the link's clock.
TEST(StreamLinkTest, SendsToAStalledFarEndReturnAtOnceAndDropsAreLoggedSparingly) {
  veln::testing::TLSPair p = veln::testing::MakeTLSPair();
  ASSERT_TRUE(p.dialed && p.accepted);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::Logger log([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  });
  base::MonoTime now{};
  std::mutex now_mu;
  auto clock = [&] {
    std::lock_guard lock(now_mu);
    return now;
  };
  auto link = std::make_shared<StreamLink>(std::move(p.dialed), log, clock);
  std::thread writer([&] { link->WriteLoop(); });

  const std::vector<uint8_t> big(transport::kMaxFramePayload, 0xab);
  for (int i = 0; i < 100000 && link->dropped() < 3; i++) {
    base::Status st = link->Send(big);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  ASSERT_EQ(link->dropped(), 3u);
  auto drop_lines = [&] {
    std::lock_guard lock(lines_mu);
    int n = 0;
    for (const std::string& l : lines) {
      if (l.find(" WARN tls link send queue full; dropping frames endpoint=127.0.0.1:") !=
          std::string::npos) {
        n++;
      }
    }
    return n;
  };
  EXPECT_EQ(drop_lines(), 1);
  {
    std::lock_guard lock(now_mu);
    now += 9s;
  }
  EXPECT_TRUE(link->Send(big).has_value());
  EXPECT_EQ(drop_lines(), 1);
  {
    std::lock_guard lock(now_mu);
    now += 1s;
  }
  EXPECT_TRUE(link->Send(big).has_value());
  EXPECT_EQ(drop_lines(), 2);
  {
    std::lock_guard lock(lines_mu);
    EXPECT_NE(lines.back().find("total_dropped=5"), std::string::npos) << lines.back();
  }

  // Closing ends the writer stuck in its write; the link then refuses frames.
  link->Close();
  writer.join();
  base::Status st = link->Send(big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), transport::kClosed);
}

// Two peers on links, fed by one sender as the manager feeds them (one thread, under its lock).
// The far end of one stops reading: only that link's queue fills and drops, its sends still
// return at once, and every frame for the other peer arrives, in order and intact.
TEST(StreamLinkTest, AStalledFarEndHoldsUpOnlyItsOwnLink) {
  veln::testing::TLSPair stalled = veln::testing::MakeTLSPair();
  veln::testing::TLSPair reading = veln::testing::MakeTLSPair();
  ASSERT_TRUE(stalled.dialed && reading.dialed);
  base::Logger log([](std::string_view) {});
  auto slow = std::make_shared<StreamLink>(std::move(stalled.dialed), log);
  auto fast = std::make_shared<StreamLink>(std::move(reading.dialed), log);
  std::thread slow_writer([&] { slow->WriteLoop(); });
  std::thread fast_writer([&] { fast->WriteLoop(); });

  constexpr int kFrames = 400;
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  bool intact = true;
  std::thread reader([&] {
    for (int i = 0; i < kFrames; i++) {
      auto got = reading.accepted->ReadFrame();
      std::lock_guard lock(mu);
      if (!got || *got != std::vector<uint8_t>(1200, static_cast<uint8_t>(i))) intact = false;
      received++;
      cv.notify_all();
      if (!got) return;
    }
  });

  const std::vector<uint8_t> big(transport::kMaxFramePayload, 0xab);
  for (int i = 0; i < kFrames; i++) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow->Send(big).has_value());
    ASSERT_TRUE(fast->Send(std::vector<uint8_t>(1200, static_cast<uint8_t>(i))).has_value());
    // Neither send waited for the network (a generous bound: a stalled write takes 10 s).
    ASSERT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return received > i; })) << "frame " << i;
  }
  reader.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(fast->dropped(), 0u);
  EXPECT_GT(slow->dropped(), 0u);

  slow->Close();
  fast->Close();
  slow_writer.join();
  fast_writer.join();
}

TEST(StreamLinkTest, QueuedFramesReachTheFarEndAndAWriteFailureClosesTheLink) {
  veln::testing::TLSPair p = veln::testing::MakeTLSPair();
  ASSERT_TRUE(p.dialed && p.accepted);
  base::Logger log([](std::string_view) {});
  auto link = std::make_shared<StreamLink>(std::move(p.dialed), log);
  std::thread writer([&] { link->WriteLoop(); });
  for (uint8_t i = 1; i <= 50; i++) {
    ASSERT_TRUE(link->Send(std::vector<uint8_t>(i * 100, i)).has_value());
  }
  for (uint8_t i = 1; i <= 50; i++) {
    auto got = p.accepted->ReadFrame();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(*got, std::vector<uint8_t>(i * 100, i));
  }
  // Oversized frames are refused as the transport refuses them.
  base::Status big = link->Send(std::vector<uint8_t>(transport::kMaxFramePayload + 1));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), transport::kFrameTooLarge);

  // The connection breaks under the writer: it closes the link, and senders learn of it.
  ASSERT_TRUE(link->conn().Close().has_value());
  (void)link->Send(std::vector<uint8_t>{7});
  writer.join();
  base::Status st = link->Send(std::vector<uint8_t>{8});
  EXPECT_FALSE(st.has_value());
}

}  // namespace
}  // namespace veln::daemon
