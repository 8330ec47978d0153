// The endpoint binary form decoder: any input either fails or re-encodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/fuzz_util.h"
#include "discovery/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto ep = veln::discovery::ParseEndpoint(in);
  if (!ep) return 0;
  std::vector<uint8_t> again = veln::discovery::MarshalEndpoint(*ep);
  if (again.size() != size) std::abort();
  veln::discovery::fuzz::CheckPrefix(in, again);
  return 0;
}
