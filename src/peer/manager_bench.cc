// Packets per second through two managers back to back: alpha's HandleTUN seals a 1400-byte
// IPv6 packet into a datagram, beta's HandleUDP opens, checks and delivers it; and the same
// through a relay. Beside them, in the same run, raw ChaCha20-Poly1305 sealing and opening the
// same 1401-byte plaintext, the floor that the manager's own work (locks, lookups, access
// control, counters) adds to.
#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "peer/manager.h"
#include "peer/testpackets.h"
#include "peer/testpair.h"

namespace veln::peer {
namespace {

constexpr size_t kPacket = 1400;

void BM_ManagerTUNToUDP1400(benchmark::State& state) {
  testing::Pair pair;
  auto packet = testing::IPv6Packet(pair.Overlay(0), pair.Overlay(1), kProtoICMPv6,
                                    testing::ICMPv6Payload(128, kPacket - 44));
  for (auto _ : state) {
    pair.alpha().HandleTUN(packet);
    pair.Pump();
  }
  if (pair.delivered() != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("packets were lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_ManagerTUNToUDP1400);

// The same through a relay: beta seals a 1280-byte packet (the most a relayed path carries) and
// wraps the frame for alpha, alpha opens it, checks its limits and seals it again for gamma, and
// gamma opens both layers and delivers the packet: three seals and three opens per packet where
// the direct path has one of each.
void BM_ManagerRelayedTUNToUDP1280(benchmark::State& state) {
  testing::Relayed r;
  constexpr size_t kRelayedPacket = 1280;
  auto packet = testing::IPv6Packet(r.Overlay(1), r.Overlay(2), kProtoICMPv6,
                                    testing::ICMPv6Payload(128, kRelayedPacket - 44));
  Manager& beta = r.mgr(testing::Relayed::kBeta);
  for (auto _ : state) {
    beta.HandleTUN(packet);
    while (r.Pump()) {
    }
  }
  if (r.delivered(2) != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("packets were lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRelayedPacket);
}
BENCHMARK(BM_ManagerRelayedTUNToUDP1280);

void BM_RawAEADSealOpen1401(benchmark::State& state) {
  crypto::Key k;
  k.fill(7);
  crypto::ChaCha20Poly1305 seal(k), open(k);
  std::vector<uint8_t> plain(kPacket + 1, 0x5a);
  std::vector<uint8_t> sealed(plain.size() + crypto::kTagSize);
  std::vector<uint8_t> out(plain.size());
  uint64_t ctr = 0;
  for (auto _ : state) {
    auto n = seal.Seal(ctr, {}, plain, sealed);
    auto m = open.Open(ctr, {}, std::span(sealed).first(*n), out);
    if (!m) state.SkipWithError("open failed");
    ctr++;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_RawAEADSealOpen1401);

}  // namespace
}  // namespace veln::peer

BENCHMARK_MAIN();
