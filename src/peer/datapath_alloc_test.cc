// The manager's data path allocates nothing per packet once warmed up: sealing into the buffer it
// reuses for outgoing datagrams, opening into the buffers it reuses for plaintexts, relaying
// through its relay buffer. Counted by replacing the global operator new for this test binary;
// the count is kept per thread and only while a test asks for it. (The daemon's packet loops
// around the manager are counted in the daemon's data-path test.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "peer/testpackets.h"
#include "peer/testpair.h"
#include "testing/count_allocations.h"

namespace {

thread_local bool counting = false;
thread_local size_t allocations = 0;

}  // namespace

// g++ sees malloc inside operator new and free inside operator delete after inlining and
// complains of a mismatch; the pair is consistent by construction.
#if VELN_COUNT_ALLOCATIONS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting) allocations++;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's temporary buffer takes one), so that every block
// the replaced delete frees came from the replaced new.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (counting) allocations++;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace veln::peer {
namespace {

size_t CountAllocations(const std::function<void()>& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}

TEST(DataPathTest, AllocatesNothingPerPacket) {
  if (!VELN_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
  testing::Pair pair;
  auto packet = testing::IPv6Packet(pair.Overlay(0), pair.Overlay(1), kProtoICMPv6,
                                    testing::ICMPv6Payload(128, 1400 - 44));
  // Warm up: the first packet sizes the plumbing's reused buffers and the cipher contexts.
  pair.alpha().HandleTUN(packet);
  pair.Pump();
  ASSERT_EQ(pair.delivered(), 1u);

  // The packet with room in front of it, as the daemon reads it from the device.
  std::vector<uint8_t> roomy(kTUNHeadroom + packet.size());
  std::copy(packet.begin(), packet.end(), roomy.begin() + kTUNHeadroom);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(CountAllocations([&] { pair.alpha().HandleTUN(packet); }), 0u) << "send path";
    EXPECT_EQ(CountAllocations([&] { pair.Pump(); }), 0u) << "receive path";
    EXPECT_EQ(CountAllocations([&] { pair.alpha().HandleTUN(roomy, kTUNHeadroom); }), 0u)
        << "send path, sealed where it lies";
    EXPECT_EQ(CountAllocations([&] { pair.Pump(); }), 0u) << "receive path";
  }
  EXPECT_EQ(pair.delivered(), 21u);
  EXPECT_EQ(pair.last_delivered_size(), packet.size());
}

// A drop on the packet paths that was logged within the last kLogEvery neither formats its line
// nor allocates: here frames for an index no session has, and packets for an overlay address no
// peer has. (A frame that fails to open still carries its error text up from the session.)
TEST(DataPathTest, ThrottledDropsAllocateNothing) {
  if (!VELN_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
  testing::Pair pair;
  std::vector<uint8_t> stale(wire::kDataHeaderSize + 64, 0);
  wire::PutDataHeader(stale, 0xdeadbeef, 1);
  IPv6Bytes nobody = pair.Overlay(1);
  nobody[15] ^= 1;
  auto lost = testing::IPv6Packet(pair.Overlay(0), nobody, kProtoICMPv6,
                                  testing::ICMPv6Payload(128, 100));
  // The first of each is logged.
  pair.beta().HandleUDP(pair.addr(0), stale);
  pair.alpha().HandleTUN(lost);

  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(CountAllocations([&] { pair.beta().HandleUDP(pair.addr(0), stale); }), 0u)
        << "unknown index";
    EXPECT_EQ(CountAllocations([&] { pair.alpha().HandleTUN(lost); }), 0u) << "unknown address";
  }
  EXPECT_EQ(pair.beta().StaleIndexDrops(), 11u);
}

// Through a relay the same holds at every hop: the relayed node's seal, the relay's open and
// re-seal, and the destination's two opens (the relay frame, then the data frame inside it).
TEST(DataPathTest, RelayingAllocatesNothingPerPacket) {
  testing::Relayed r;
  ASSERT_EQ(r.mgr(testing::Relayed::kBeta).Status().peers[1].path, "relay(alpha)");
  auto packet = testing::IPv6Packet(r.Overlay(1), r.Overlay(2), kProtoICMPv6,
                                    testing::ICMPv6Payload(128, 1280 - 44));
  Manager& beta = r.mgr(testing::Relayed::kBeta);
  beta.HandleTUN(packet);
  while (r.Pump()) {
  }
  ASSERT_EQ(r.delivered(2), 1u);

  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(CountAllocations([&] { beta.HandleTUN(packet); }), 0u) << "relayed send path";
    // The relay's receive path (its opened frame) and the destination's (the relay frame it
    // opens, then the packet).
    EXPECT_EQ(CountAllocations([&] {
                while (r.Pump()) {
                }
              }),
              0u)
        << "relay and destination";
  }
  EXPECT_EQ(r.delivered(2), 11u);
  EXPECT_EQ(r.last_delivered_size(), packet.size());
}

}  // namespace
}  // namespace veln::peer
