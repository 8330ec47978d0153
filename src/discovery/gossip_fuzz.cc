// The gossip batch parser: never reads past its input; an accepted batch re-encodes to the
// bytes it covered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/fuzz_util.h"
#include "discovery/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto records = veln::discovery::ParseSignedGossip(in);
  if (!records) return 0;
  for (const auto& r : *records) (void)r.SignedBytes();
  veln::discovery::fuzz::CheckPrefix(in, veln::discovery::MarshalSignedGossip(*records));
  return 0;
}
