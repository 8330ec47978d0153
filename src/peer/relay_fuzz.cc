// Feeds arbitrary control messages to a relay through live sessions: the first input byte picks
// the sender (beta or gamma), the rest is one control message (sub-type byte and body) that the
// relay alpha handles, forwarding what it accepts to the other end as relay data. Nothing may
// crash, and the relayed session between beta and gamma must survive on its path through alpha.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "peer/testpair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln;
  using peer::testing::Relayed;
  static Relayed* r = new Relayed();
  static const identity::PublicKey alpha = [] {
    identity::PrivateKey k;
    k.bytes.fill(0x20);
    return *k.Public();
  }();
  if (size == 0) return 0;
  const int from = data[0] % 2 == 0 ? Relayed::kBeta : Relayed::kGamma;
  if (!r->mgr(from).SendControlForTest(alpha, std::span(data + 1, size - 1))) std::abort();
  while (r->Pump()) {
  }
  for (int i : {Relayed::kBeta, Relayed::kGamma}) {
    const auto peers = r->mgr(i).Status().peers;  // alpha, then the other end
    if (peers.at(0).state != "up" || peers.at(1).state != "up") std::abort();
    if (peers.at(1).path != "relay(alpha)") std::abort();
  }
  return 0;
}
