// Small routines over raw IPv6 packets, shared by the send path (flow records, the size limit
// and its ICMPv6 packet-too-big reply) and the service access control of the receive path.
//
// Every routine takes the packet exactly as the TUN device gives it or as it came out of a
// session: a bare IPv6 packet, no link-layer header. None of them trusts the packet: lengths are
// checked before every read, and a packet that cannot be walked is reported as such. They are
// pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veln::peer {

inline constexpr size_t kIPv6HeaderSize = 40;
inline constexpr uint8_t kProtoHopByHop = 0;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoRouting = 43;
inline constexpr uint8_t kProtoFragment = 44;
inline constexpr uint8_t kProtoICMPv6 = 58;
inline constexpr uint8_t kProtoDestOpts = 60;

// The IPv6 minimum link MTU (RFC 8200), in bytes: the largest inner packet that relayed and
// stream-link paths carry, since their frames must still fit one datagram after wrapping.
inline constexpr size_t kMinMTU = 1280;
// ICMPv6 type of a packet-too-big message (RFC 4443 section 3.2).
inline constexpr uint8_t kICMPv6PacketTooBig = 2;

using IPv6Bytes = std::array<uint8_t, 16>;

// Where the upper-layer header of a packet starts, after the extension headers.
struct UpperLayer {
  uint8_t proto = 0;  // the first next-header value that is not hop-by-hop, routing or dest-opts
  size_t offset = 0;  // byte offset of that header
};

// Walks the hop-by-hop (0), routing (43) and destination-options (60) headers. Fails for a
// packet shorter than 40 bytes, for a header that runs past the end, and for 8 or more such
// headers (a walk of at most 7 bounds the work an attacker can ask for). A fragment header (44)
// or any other value ends the walk and is returned as the upper-layer protocol.
std::optional<UpperLayer> walkIPv6Headers(std::span<const uint8_t> p);

// TCP or UDP ports of a packet.
struct L4 {
  uint8_t proto = 0;  // kProtoTCP or kProtoUDP
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
};

// The ports of a TCP or UDP packet; nullopt when the walk fails, the protocol is another one or
// fewer than 4 bytes of the upper-layer header are present.
std::optional<L4> parseL4(std::span<const uint8_t> p);

// True when no ICMPv6 error may be sent about p (RFC 4443 section 2.4 (e)): the walk fails, p is
// an ICMPv6 error (type below 128) or an ICMPv6 message without its type byte, or p carries a
// protocol other than TCP, UDP or ICMPv6.
bool isICMPv6Error(std::span<const uint8_t> p);

// The ICMPv6 packet-too-big message telling p's sender that the path carries at most mtu bytes,
// addressed from p's destination to p's source, hop limit 64, quoting as much of p as fits the
// reply into mtu bytes (mtu - 48; 1232 for the minimum MTU). p must be at least 40 bytes long
// and mtu at least 48 + 40.
std::vector<uint8_t> buildPacketTooBig(std::span<const uint8_t> p, uint32_t mtu);

// The ICMPv6 checksum (RFC 4443 section 2.3) of an IPv6 packet without extension headers whose
// payload is one ICMPv6 message: the one's-complement sum over the pseudo-header (source,
// destination, upper-layer length as 32 bits, next header 58) and the message with its checksum
// field taken as zero. p must be at least 44 bytes long.
uint16_t icmpv6Checksum(std::span<const uint8_t> p);

// The packet is at least 40 bytes, its version nibble is 6 and its source (respectively
// destination) address equals addr.
bool validInnerSource(std::span<const uint8_t> p, const IPv6Bytes& addr);
bool validInnerDest(std::span<const uint8_t> p, const IPv6Bytes& addr);

// The destination address of a packet of at least 40 bytes.
IPv6Bytes innerDest(std::span<const uint8_t> p);

}  // namespace veln::peer
