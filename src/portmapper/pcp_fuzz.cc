// The PCP MAP response decoder and matcher: any input either fails or yields a mapping that is
// safe to advertise, and the matcher never takes a datagram carrying another nonce.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "portmapper/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln::portmapper;
  const std::span<const uint8_t> in(data, size);
  Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Half the inputs carry the expected nonce themselves, so the paths past the nonce check run.
  if (size >= 36 && (data[size - 1] & 1)) std::copy_n(data + 24, nonce.size(), nonce.begin());
  auto m = parsePCPMap(in, nonce);
  const bool answers = pcpAnswers(in, nonce).has_value();
  if (answers && !std::equal(nonce.begin(), nonce.end(), in.begin() + 24)) std::abort();
  if (!m) return 0;
  if (!answers || m->proto != "pcp" || m->external.port() == 0 || m->lifetime.count() == 0 ||
      !routableExternal(m->external.addr()) || m->external.addr().Is4In6()) {
    std::abort();
  }
  return 0;
}
