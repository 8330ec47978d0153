// SHA256SUMS text from the release server: any bytes parse, and every entry is a pair of
// non-empty blank-free fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, digest] : veln::updater::parseSHA256SUMS(text)) {
    if (name.empty() || digest.empty()) std::abort();
    if (name.find_first_of(" \t\n\r") != std::string::npos) std::abort();
    if (digest.find_first_of(" \t\n\r") != std::string::npos) std::abort();
  }
  return 0;
}
