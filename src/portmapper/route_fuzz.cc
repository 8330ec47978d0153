// The routing-table readers on arbitrary bytes: never a read past the input, and any gateway
// found is a non-zero IPv4 address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "portmapper/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln::portmapper;
  for (auto gw : {parseRouteDump(std::span<const uint8_t>(data, size)),
                  parseProcNetRoute(std::string_view(reinterpret_cast<const char*>(data), size))}) {
    if (gw && (!gw->Is4() || gw->IsUnspecified())) std::abort();
  }
  return 0;
}
