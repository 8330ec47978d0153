// NAT-PMP (RFC 6886) mapping and external address requests and responses, UDP only.
//
// Mapping request, 12 bytes, big-endian:
//   <[1] version 0> <[1] opcode 1 (map UDP)> <[2] reserved 0> <[2] internal port>
//   <[2] suggested external port> <[4] requested lifetime, seconds>
// Mapping response, 16 bytes:
//   <[1] version 0> <[1] opcode 129> <[2] result code> <[4] epoch> <[2] internal port>
//   <[2] mapped external port> <[4] granted lifetime, seconds>
// External address request, 2 bytes: <[1] version 0> <[1] opcode 0>
// External address response, 12 bytes:
//   <[1] version 0> <[1] opcode 128> <[2] result code> <[4] epoch> <[4] external IPv4 address>
// The epoch is not looked at.
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "portmapper/portmapper.h"

namespace veln::portmapper {

inline constexpr size_t kNATPMPMapRequestSize = 12;
inline constexpr size_t kNATPMPMapResponseSize = 16;
inline constexpr size_t kNATPMPAddrResponseSize = 12;
inline constexpr uint8_t kNATPMPOpMapUDP = 1;
inline constexpr uint8_t kNATPMPResponseBit = 0x80;
inline constexpr std::array<uint8_t, 2> kNATPMPAddrRequest = {0, 0};

std::vector<uint8_t> buildNATPMPMap(uint16_t internal_port, uint16_t suggested_external_port,
                                    uint32_t lifetime);

struct NATPMPMapping {
  uint16_t external_port = 0;
  uint32_t lifetime = 0;  // seconds
  bool operator==(const NATPMPMapping&) const = default;
};

// Checks, in this order: at least 16 bytes, version 0 and opcode 129, result code 0 (refused
// otherwise), the internal port equal to ours, a non-zero lifetime (refused), a non-zero external
// port (refused).
base::Result<NATPMPMapping> parseNATPMPMap(std::span<const uint8_t> response,
                                           uint16_t internal_port);

// Checks, in this order: at least 12 bytes, version 0 and opcode 128, result code 0 (refused
// otherwise), a routable address (refused otherwise).
base::Result<base::IPAddr> parseNATPMPExternalAddr(std::span<const uint8_t> response);

// Whether a datagram answers our mapping (respectively address) request: it parses or it is a
// refusal. Short datagrams, other headers and answers for another internal port are dropped.
base::Status natpmpMapAnswers(std::span<const uint8_t> response, uint16_t internal_port);
base::Status natpmpAddrAnswers(std::span<const uint8_t> response);

}  // namespace veln::portmapper
