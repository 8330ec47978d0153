// Feeds arbitrary bytes to the outer-message parsers and the mac1 check. Parsing must never
// crash, and whatever parses must marshal back to the input with the reserved bytes zeroed.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wire/mac.h"
#include "wire/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  static const veln::wire::MacKey key = veln::wire::deriveMacKey(std::array<uint8_t, 32>{});
  (void)veln::wire::verifyMac1(in, key);
  (void)veln::wire::ParseDataView(in);
  auto msg = veln::wire::Parse(in);
  if (msg) {
    std::vector<uint8_t> out = std::visit([](const auto& m) { return m.Marshal(); }, *msg);
    if (out.size() != size) std::abort();
    for (size_t i = 0; i < size; i++) {
      if (i >= 1 && i <= 3) {
        if (out[i] != 0) std::abort();
      } else if (out[i] != data[i]) {
        std::abort();
      }
    }
  }
  return 0;
}
