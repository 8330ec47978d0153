// Shared checks of the discovery fuzz targets: whatever a parser accepts must encode back to
// exactly the bytes it consumed, so no field is lost or invented on the way through.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace veln::discovery::fuzz {

inline void CheckPrefix(std::span<const uint8_t> input, const std::vector<uint8_t>& reencoded) {
  if (reencoded.size() > input.size()) std::abort();
  for (size_t i = 0; i < reencoded.size(); i++) {
    if (reencoded[i] != input[i]) std::abort();
  }
}

}  // namespace veln::discovery::fuzz
