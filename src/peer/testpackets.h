// Builders of raw IPv6 packets for the peer manager's tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "peer/ipv6.h"

namespace veln::peer::testing {

// An IPv6 packet from src to dst with next header `next` and the given payload; hop limit 64.
inline std::vector<uint8_t> IPv6Packet(const IPv6Bytes& src, const IPv6Bytes& dst, uint8_t next,
                                       std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(kIPv6HeaderSize + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = next;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + kIPv6HeaderSize);
  return p;
}

// A TCP or UDP header start (ports only, padded to 8 bytes) followed by `extra` zero bytes.
inline std::vector<uint8_t> L4Payload(uint16_t src_port, uint16_t dst_port, size_t extra = 0) {
  std::vector<uint8_t> b(8 + extra);
  b[0] = static_cast<uint8_t>(src_port >> 8);
  b[1] = static_cast<uint8_t>(src_port);
  b[2] = static_cast<uint8_t>(dst_port >> 8);
  b[3] = static_cast<uint8_t>(dst_port);
  return b;
}

// An ICMPv6 message of the given type with `extra` payload bytes.
inline std::vector<uint8_t> ICMPv6Payload(uint8_t type, size_t extra = 4) {
  std::vector<uint8_t> b(4 + extra);
  b[0] = type;
  return b;
}

// Extension headers of 8 bytes each, of the given kinds in order, in front of an upper-layer
// payload of protocol `upper`. Returns (first next-header value, bytes).
struct Chain {
  uint8_t first;
  std::vector<uint8_t> bytes;
};
inline Chain WithExtensions(std::span<const uint8_t> kinds, uint8_t upper,
                            std::span<const uint8_t> payload) {
  Chain c{kinds.empty() ? upper : kinds[0], {}};
  for (size_t i = 0; i < kinds.size(); i++) {
    uint8_t next = i + 1 < kinds.size() ? kinds[i + 1] : upper;
    std::array<uint8_t, 8> h{next, 0, 0, 0, 0, 0, 0, 0};
    c.bytes.insert(c.bytes.end(), h.begin(), h.end());
  }
  c.bytes.insert(c.bytes.end(), payload.begin(), payload.end());
  return c;
}

inline IPv6Bytes Addr(uint8_t first, uint8_t last) {
  IPv6Bytes a{};
  a[0] = first;
  a[15] = last;
  return a;
}

}  // namespace veln::peer::testing
