// The vouch batch parser: never reads past its input; an accepted batch re-encodes to the bytes
// it covered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/fuzz_util.h"
#include "discovery/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto vouches = veln::discovery::ParseVouches(in);
  if (!vouches) return 0;
  for (const auto& v : *vouches) {
    if (v.WireSize() == 0) std::abort();  // every parsed name fits the wire limit
    (void)v.SignedBytes();
  }
  veln::discovery::fuzz::CheckPrefix(in, veln::discovery::MarshalVouches(*vouches));
  return 0;
}
