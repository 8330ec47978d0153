// Arbitrary text into the base64 decoder: whatever decodes must encode to a text that decodes to
// the same bytes; every encoding decodes to its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (veln::base::Result<std::vector<uint8_t>> d = veln::base::DecodeBase64(text)) {
    veln::base::Result<std::vector<uint8_t>> again =
        veln::base::DecodeBase64(veln::base::EncodeBase64(*d));
    if (!again || *again != *d) std::abort();
  }
  std::span<const uint8_t> raw(data, size);
  veln::base::Result<std::vector<uint8_t>> back =
      veln::base::DecodeBase64(veln::base::EncodeBase64(raw));
  if (!back || !std::equal(back->begin(), back->end(), raw.begin(), raw.end())) std::abort();
  return 0;
}
