// Feeds arbitrary control messages to a manager through a live session: alpha seals each input
// as one control message (sub-type byte and body) and beta's control channel handles it.
// Nothing may crash, nothing counted as a refused signature (a random record cannot name a
// configured subject), and the session must survive.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "peer/testpair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln;
  static peer::testing::Pair* pair = new peer::testing::Pair();
  static const identity::PublicKey beta = pair->Key(1);
  if (!pair->alpha().SendControlForTest(beta, std::span(data, size))) std::abort();
  pair->Pump();
  if (pair->beta().SigDrops() != 0) std::abort();
  if (pair->beta().Status().peers.at(0).state != "up") std::abort();
  return 0;
}
