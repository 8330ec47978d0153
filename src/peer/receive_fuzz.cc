// Feeds arbitrary input to two managers with a live session between them. The first byte picks
// the entry: a raw datagram for beta; a datagram for beta with a valid mac1 appended, so the
// handshake branches see the bytes; or a packet on alpha's TUN device, rewritten to go from
// alpha's to beta's overlay address, which is sealed, sent and then run through beta's inner
// checks and service access control. Nothing may crash, and the session must survive.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "peer/testpair.h"
#include "wire/mac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln;
  static peer::testing::Pair* pair = new peer::testing::Pair();
  static const wire::MacKey key = wire::deriveMacKey(peer::testing::Pair::NetworkKey());
  if (size == 0) return 0;
  std::vector<uint8_t> in(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      pair->beta().HandleUDP(pair->addr(0), in);
      break;
    case 1:
      wire::appendMac1(in, key);
      pair->beta().HandleUDP(pair->addr(0), in);
      break;
    case 2: {
      if (in.size() >= peer::kIPv6HeaderSize) {
        in[0] = static_cast<uint8_t>(0x60 | (in[0] & 0x0f));
        auto src = pair->Overlay(0), dst = pair->Overlay(1);
        std::copy(src.begin(), src.end(), in.begin() + 8);
        std::copy(dst.begin(), dst.end(), in.begin() + 24);
      }
      pair->alpha().HandleTUN(in);
      pair->Pump();
      break;
    }
  }
  // A fuzzed datagram may end the session only through a genuine handshake, which it cannot
  // make: the session must still be up.
  if (pair->beta().Status().peers.at(0).state != "up") std::abort();
  return 0;
}
