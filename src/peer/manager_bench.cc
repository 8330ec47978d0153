// Packets per second through two managers back to back: alpha's HandleTUN seals a 1400-byte
// IPv6 packet into a datagram, beta's HandleUDP opens, checks and delivers it. Beside it, in the
// same run, raw ChaCha20-Poly1305 sealing and opening the same 1401-byte plaintext, the floor
// that the manager's own work (locks, lookups, access control, counters) adds to.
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
