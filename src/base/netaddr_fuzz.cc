// Arbitrary text into the address parsers: whatever parses must print canonically and parse back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using veln::base::AddrPort;
  using veln::base::IPAddr;
  if (veln::base::Result<IPAddr> a = IPAddr::Parse(text)) {
    veln::base::Result<IPAddr> b = IPAddr::Parse(a->String());
    if (!b || *b != *a || b->String() != a->String()) std::abort();
    (void)a->IsGlobalUnicast();
    (void)a->Unmap();
  }
  if (veln::base::Result<AddrPort> a = AddrPort::Parse(text)) {
    veln::base::Result<AddrPort> b = AddrPort::Parse(a->String());
    if (!b || *b != *a) std::abort();
  }
  return 0;
}
