// Hex helpers for test vectors: Hex("00 01 0a") ignores blanks and line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veln::testing {

// Digits pair up across skipped characters, so "1 2" gives the single byte 0x12. Anything but hex
// digits, blanks, tabs, newlines and colons throws, a "0x" prefix included. Empty text gives an
// empty vector.
inline std::vector<uint8_t> Hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  // Holds the pending high digit, or -1 between bytes: for "0a" it becomes 0, then 0 << 4 | 10 is
  // pushed.
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    int n = nibble(c);
    if (n < 0) throw std::invalid_argument("bad hex digit in test vector");
    if (hi < 0) {
      hi = n;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | n));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits in test vector");
  return out;
}

// The output is lower case without separators, so Hex(ToHex(b)) gives b back.
inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

}  // namespace veln::testing
