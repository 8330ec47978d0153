// The NAT-PMP mapping and address decoders: any input either fails or yields a usable mapping
// for our internal port and a public address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/bytes.h"
#include "portmapper/natpmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln::portmapper;
  const std::span<const uint8_t> in(data, size);
  constexpr uint16_t kPort = 7000;
  auto m = parseNATPMPMap(in, kPort);
  (void)natpmpMapAnswers(in, kPort);
  if (m && (m->external_port == 0 || m->lifetime == 0 || veln::base::GetU16(data + 8) != kPort)) {
    std::abort();
  }
  auto a = parseNATPMPExternalAddr(in);
  (void)natpmpAddrAnswers(in);
  if (a && (!a->Is4() || !routableExternal(*a))) std::abort();
  return 0;
}
