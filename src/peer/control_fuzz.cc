// Feeds arbitrary control messages to a manager through a live session: alpha seals each input
// as one control message (sub-type byte and body) and beta's control channel handles it.
// Nothing may crash and the session must survive. A gossip message adds nothing to sig_drops (a
// random record cannot name a configured subject); punches and vouches from a stranger may be
// counted as refused, as they should be.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "peer/testpair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln;
  static peer::testing::Pair* pair = new peer::testing::Pair();
  static const identity::PublicKey beta = pair->Key(1);
  const uint64_t sig_drops = pair->beta().SigDrops();
  if (!pair->alpha().SendControlForTest(beta, std::span(data, size))) std::abort();
  pair->Pump();
  if (size > 0 && data[0] == peer::kCtrlGossip && pair->beta().SigDrops() != sig_drops) {
    std::abort();
  }
  if (pair->beta().Status().peers.at(0).state != "up") std::abort();
  return 0;
}
