#include "transport/sendqueue.h"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tls_pair.h"
#include "transport/tlslink.h"

namespace veln::transport {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(4 + payload.size());
  f[2] = static_cast<uint8_t>(payload.size() >> 8);
  f[3] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 4);
  return f;
}

// Drains everything queued right now (the queue must hold something or be closed).
std::vector<uint8_t> DrainNow(SendQueue& q) {
  std::vector<uint8_t> out;
  while (q.queued() > 0) {
    std::span<const uint8_t> b = q.Next();
    if (b.empty()) break;
    out.insert(out.end(), b.begin(), b.end());
    q.Consumed(b.size());
  }
  return out;
}

TEST(SendQueueTest, FramesComeOutInOrderAcrossTheRingsEnd) {
  const size_t frame = kMaxFramePayload + 4;
  SendQueue q(frame + 100);  // the smallest queue: one full-size frame and a little more
  // Sizes chosen so that frames wrap around the end of the ring at various offsets.
  for (size_t round = 0; round < 20; round++) {
    std::vector<uint8_t> a = Payload(1000 + round * 3111, static_cast<uint8_t>(round));
    std::vector<uint8_t> b = Payload(1 + round, static_cast<uint8_t>(round + 100));
    ASSERT_EQ(q.Push(a), SendQueue::Pushed::kQueued) << round;
    ASSERT_EQ(q.Push(b), SendQueue::Pushed::kQueued) << round;
    std::vector<uint8_t> fa = Framed(a), fb = Framed(b);
    std::vector<uint8_t> got = DrainNow(q);
    std::vector<uint8_t> expect = fa;
    expect.insert(expect.end(), fb.begin(), fb.end());
    ASSERT_EQ(got, expect) << round;
  }
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(SendQueueTest, AFullQueueDropsAndCountsWithoutWaiting) {
  SendQueue q(kMaxFramePayload + 4);
  ASSERT_EQ(q.Push(Payload(kMaxFramePayload - 10, 1)), SendQueue::Pushed::kQueued);
  // 10 bytes are left, a frame of 7 needs 11.
  EXPECT_EQ(q.Push(Payload(7, 2)), SendQueue::Pushed::kFull);
  EXPECT_EQ(q.Push(Payload(6, 3)), SendQueue::Pushed::kQueued);
  EXPECT_EQ(q.Push(Payload(1, 4)), SendQueue::Pushed::kFull);
  EXPECT_EQ(q.dropped(), 2u);
  // Payloads a frame cannot carry are refused and not counted as drops.
  EXPECT_EQ(q.Push({}), SendQueue::Pushed::kFull);
  EXPECT_EQ(q.dropped(), 2u);
  // Once the writer consumed part of the queue there is room again.
  std::span<const uint8_t> run = q.Next();
  ASSERT_GE(run.size(), 100u);
  q.Consumed(100);
  EXPECT_EQ(q.Push(Payload(7, 5)), SendQueue::Pushed::kQueued);
}

TEST(SendQueueTest, CloseWakesTheWriterAndRefusesLaterPushes) {
  SendQueue q;
  auto writer = std::async(std::launch::async, [&] { return q.Next().size(); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);  // nothing queued: it waits
  q.Close();
  EXPECT_EQ(writer.get(), 0u);
  EXPECT_EQ(q.Push(Payload(3, 1)), SendQueue::Pushed::kClosed);
  EXPECT_TRUE(q.Next().empty());
  q.Close();
}

// A link whose far end has stopped reading: the writer task is stuck in a write, yet senders
// return at once and the frames beyond the queue's room are dropped and counted.
TEST(SendQueueTest, SendersNeverWaitForAStalledLink) {
  // After the TLS handshake the accepted end never reads.
  veln::testing::TLSPair p = veln::testing::MakeTLSPair();
  ASSERT_TRUE(p.dialed && p.accepted);
  auto& d = p.dialed;

  SendQueue q;
  auto writer = std::async(std::launch::async, [&] { return d->WriteFrom(q); });
  const std::vector<uint8_t> big = Payload(kMaxFramePayload, 9);
  int queued = 0;
  for (int i = 0; i < 100000 && q.dropped() == 0; i++) {
    SendQueue::Pushed r = q.Push(big);
    ASSERT_NE(r, SendQueue::Pushed::kClosed);
    if (r == SendQueue::Pushed::kQueued) queued++;
  }
  EXPECT_GT(queued, 0);
  EXPECT_EQ(q.dropped(), 1u);
  // Closing the link ends the stuck writer with the link's error.
  ASSERT_TRUE(d->Close().has_value());
  q.Close();
  base::Status st = writer.get();
  EXPECT_TRUE(st.has_value() || st.error().Has(kClosed)) << st.error().text();
}

TEST(SendQueueTest, WriterCarriesQueuedFramesToTheFarEnd) {
  veln::testing::TLSPair p = veln::testing::MakeTLSPair();
  ASSERT_TRUE(p.dialed && p.accepted);
  auto& d = p.dialed;
  auto& acc = p.accepted;

  SendQueue q(kMaxFramePayload + 4);
  auto writer = std::async(std::launch::async, [&] { return d->WriteFrom(q); });
  // More than the queue holds at once, so the writer runs while the sender keeps pushing.
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 200; i++) {
    sent.push_back(Payload(1 + (i * 997) % kMaxFramePayload, static_cast<uint8_t>(i)));
  }
  auto reader = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < sent.size(); i++) {
      auto got = acc->ReadFrame();
      if (!got) return got.error().text();
      if (*got != sent[i]) return base::StrCat("frame ", i, " differs");
    }
    return std::string();
  });
  for (const std::vector<uint8_t>& payload : sent) {
    while (q.Push(payload) == SendQueue::Pushed::kFull) std::this_thread::yield();
  }
  EXPECT_EQ(reader.get(), "");
  q.Close();
  EXPECT_TRUE(writer.get().has_value());
}

}  // namespace
}  // namespace veln::transport
