// TAI64N stamps: 8 bytes of 2^62 + 10 + Unix seconds, then 4 bytes of nanoseconds, both
// big-endian. Later times compare greater bytewise, which is all any receiver relies on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "base/bytes.h"
#include "base/clock.h"

namespace veln::base {

using Tai64n = std::array<uint8_t, 12>;

inline Tai64n MakeTai64n(WallTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  Tai64n out{};
  PutU64(out.data(), 0x400000000000000aULL + static_cast<uint64_t>(secs.count()));
  PutU32(out.data() + 8, static_cast<uint32_t>(nanos.count()));
  return out;
}

}  // namespace veln::base
