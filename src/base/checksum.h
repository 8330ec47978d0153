// The Internet checksum (RFC 1071): the one's-complement sum of big-endian 16-bit words.
//
// Sums are kept unfolded in 64 bits so pieces can be added one after another (a pseudo-header,
// a transport header, a payload) and folded once at the end. Every piece but the last must have
// an even length: an odd piece is padded with a zero byte, as a packet's last byte is.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace veln::base {

// Adds the words of b to sum. Four bytes at a time: since 2^16 is 1 modulo 0xffff, summing
// 32-bit words and folding gives the same checksum as summing 16-bit words.
inline uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  for (; n >= 4; p += 4, n -= 4) {
    sum += uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  if (n >= 2) {
    sum += uint32_t{p[0]} << 8 | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += uint32_t{p[0]} << 8;
  return sum;
}

// Folds sum to 16 bits, without the final complement.
inline uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The checksum to store in a header: the complement of the folded sum.
inline uint16_t Checksum(uint64_t sum) { return static_cast<uint16_t>(~ChecksumFold(sum)); }

}  // namespace veln::base
