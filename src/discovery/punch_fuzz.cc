// The signed punch parser: never reads past its input; an accepted punch re-encodes to the bytes
// it covered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/fuzz_util.h"
#include "discovery/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto punch = veln::discovery::ParseSignedPunch(in);
  if (!punch) return 0;
  (void)punch->SignedBytes();
  veln::discovery::fuzz::CheckPrefix(in, veln::discovery::MarshalSignedPunch(*punch));
  return 0;
}
