// PCP MAP requests and responses (RFC 6887 sections 7 and 11), UDP only.
//
// Request, 60 bytes, big-endian:
//   <[1] version 2> <[1] opcode 1, request bit clear> <[2] reserved 0> <[4] requested lifetime>
//   <[16] client address, IPv4-mapped> <[12] mapping nonce> <[1] protocol 17> <[3] reserved 0>
//   <[2] internal port> <[2] suggested external port> <[16] suggested external address, zero>
// Response: the same layout with byte 1 = 129 (response bit + MAP), byte 3 the result code,
// bytes 4-7 the granted lifetime, bytes 8-11 the gateway's epoch, bytes 12-23 reserved, bytes
// 40-41 the internal port, bytes 42-43 the assigned external port and bytes 44-59 the assigned
// external address. The epoch and the response's internal port are not looked at.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "portmapper/portmapper.h"

namespace veln::portmapper {

inline constexpr size_t kPCPMapSize = 60;
inline constexpr uint8_t kPCPVersion = 2;
inline constexpr uint8_t kPCPOpMap = 1;
inline constexpr uint8_t kPCPResponseBit = 0x80;
inline constexpr uint8_t kProtoUDP = 17;

// The 60-byte MAP request. `client` is the local IPv4 address toward the gateway (written in its
// IPv4-mapped form); the suggested external address is left zero ("no preference").
std::vector<uint8_t> buildPCPMap(const base::IPAddr& client, uint16_t internal_port,
                                 uint16_t suggested_external_port, uint32_t lifetime,
                                 const Nonce& nonce);

// Checks, in this order (the first failure decides): at least 60 bytes, version 2 and opcode 129,
// result code 0 (refused otherwise), a non-zero lifetime (refused), our nonce, protocol UDP, a
// non-zero external port (refused), a routable external address (refused). Returns the mapping
// with proto "pcp".
base::Result<Mapping> parsePCPMap(std::span<const uint8_t> response, const Nonce& nonce);

// Whether a datagram is the gateway's answer to our MAP request: it parses, or it is a refusal
// that carries our nonce. Anything else (short, another header, another nonce or protocol) is
// not meant for this request and is dropped with the reason.
base::Status pcpAnswers(std::span<const uint8_t> response, const Nonce& nonce);

}  // namespace veln::portmapper
