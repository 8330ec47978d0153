// The Internet checksum (RFC 1071): the one's-complement sum of big-endian 16-bit words.
//
// Sums are kept unfolded in 64 bits so pieces can be added one after another (a pseudo-header,
// a transport header, a payload) and folded once at the end. Every piece but the last must have
// an even length: an odd piece is padded with a zero byte, as a packet's last byte is.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace veln::base {

// Adds the words of b to sum. The words are read eight bytes at a time in the machine's byte
// order and summed as 32-bit halves (2^16 is 1 modulo 0xffff, so 32-bit words sum to the same
// checksum as their 16-bit words), then folded and put in network order: the one's-complement
// sum of byte-swapped words is the byte-swapped sum. The folded part is zero only when every word
// is, as the plain sum would be.
inline uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t acc = 0;  // at most 2^33 per 8 bytes: no overflow below 2^30 bytes
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    acc += (w & 0xffffffff) + (w >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  if constexpr (std::endian::native == std::endian::little) {
    acc = ((acc & 0xff) << 8) | (acc >> 8);
  }
  sum += acc;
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
