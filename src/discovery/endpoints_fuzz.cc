// The endpoint list parser: never reads past its input; what it accepts re-encodes to the bytes
// it consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/fuzz_util.h"
#include "discovery/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto list = veln::discovery::parseEndpointsAt(in);
  if (!list) return 0;
  if (list->consumed > size) std::abort();
  std::vector<uint8_t> again = veln::discovery::MarshalEndpoints(list->endpoints);
  if (again.size() != list->consumed) std::abort();
  veln::discovery::fuzz::CheckPrefix(in, again);
  return 0;
}
