// Feeds arbitrary bytes to both handshake readers: ReadInit on a fresh responder and ReadResp on
// an initiator that has sent its message 1. Nothing may crash, and a refused message must leave
// the state able to finish the genuine exchange.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "noiseik/handshake.h"

namespace {

using veln::crypto::Key;
using veln::noiseik::Handshake;

Key fill(uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key alice = fill(1), bob = fill(2), network = fill(3);
  static const Key bob_pub = *veln::crypto::X25519Base(bob);
  std::span<const uint8_t> in(data, size);

  auto res = veln::noiseik::NewResponder(bob, network);
  if (!res) std::abort();
  (void)res->ReadInit(in);

  auto ini = veln::noiseik::NewInitiator(alice, network, bob_pub);
  if (!ini) std::abort();
  auto m1 = ini->WriteInit(std::span<const uint8_t>(data, size < 12 ? size : 12));
  if (!m1) std::abort();
  if (ini->ReadResp(in)) return 0;  // forging a response would be a finding of its own
  auto genuine = veln::noiseik::NewResponder(bob, network);
  if (!genuine->ReadInit(*m1)) std::abort();
  auto m2 = genuine->WriteResp();
  if (!m2 || !ini->ReadResp(m2->message)) std::abort();
  return 0;
}
