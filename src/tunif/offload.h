// Segmentation offload for a TUN device that speaks the virtio-net header.
//
// With the header on, the host hands the device TCP packets of up to 64 KiB (one read instead of
// some forty) and partly computed checksums, and accepts such large packets back. Segment cuts a
// large packet into the segments the host would otherwise have sent, each a complete packet with
// its own checksum; CompleteChecksum finishes a checksum the host left partial; PacketBatch (in
// batch.h) merges received segments back into large packets for the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace veln::tunif {

// The virtio-net header in front of every packet on such a device, fields in host byte order.
struct VirtioHeader {
  static constexpr size_t kSize = 10;

  static constexpr uint8_t kNeedsCsum = 1;  // checksum partial: finish it from csum_start on
  static constexpr uint8_t kGSONone = 0;
  static constexpr uint8_t kGSOTCPv4 = 1;
  static constexpr uint8_t kGSOTCPv6 = 4;
  static constexpr uint8_t kGSOUDP = 5;  // UDP over either IP version, cut by payload size

  uint8_t flags = 0;
  uint8_t gso_type = kGSONone;
  uint16_t hdr_len = 0;      // bytes of headers in front of the payload
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where the checksummed part (the transport header) starts
  uint16_t csum_offset = 0;  // where the checksum field is, from csum_start

  static VirtioHeader Decode(const uint8_t* b);
  void Encode(uint8_t* b) const;
  bool operator==(const VirtioHeader&) const = default;
};

// Offsets in a TCP header.
inline constexpr size_t kTCPSeq = 4;
inline constexpr size_t kTCPAck = 8;
inline constexpr size_t kTCPFlags = 13;
inline constexpr size_t kTCPChecksum = 16;
inline constexpr size_t kTCPMinHeader = 20;
inline constexpr size_t kUDPHeader = 8;
inline constexpr size_t kUDPLength = 4;
inline constexpr size_t kUDPChecksum = 6;
inline constexpr uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPPsh = 0x08,
                         kTCPAckFlag = 0x10, kTCPUrg = 0x20, kTCPCwr = 0x80;

// Completes the checksum of a packet read with kNeedsCsum: the field at csum_start +
// csum_offset holds the pseudo-header sum, to which the sum of everything from csum_start on is
// added. Without kNeedsCsum nothing changes. Fails when the offsets fall outside the packet.
base::Status CompleteChecksum(const VirtioHeader& h, std::span<uint8_t> packet);

// Cuts a TCP packet read with gso_type kGSOTCPv4 or kGSOTCPv6 into segments of gso_size payload
// bytes: each gets a copy of the headers with its own sequence number, length, IPv4
// identification and header checksum, and a complete TCP checksum; FIN and PSH stay on the last
// segment only, CWR on the first only. A UDP packet (kGSOUDP) is cut into datagrams of gso_size
// payload bytes the same way, each with its own UDP length and complete checksum. Segment i is written to out[i] from `offset` on (out[i]
// grows as needed), its length to sizes[i]; returns the number of segments. Fails, writing
// nothing useful, on another gso_type, on headers that do not fit the packet or disagree with
// it, or when the segments would not fit in `out`.
base::Result<size_t> Segment(const VirtioHeader& h, std::span<const uint8_t> packet,
                             std::span<std::vector<uint8_t>> out, std::span<size_t> sizes,
                             size_t offset);

// The sum of the pseudo-header of an IP packet (source, destination, the given protocol and
// transport length), unfolded. The packet's version picks the IPv4 or the IPv6 form.
uint64_t PseudoHeaderSum(std::span<const uint8_t> packet, uint8_t protocol, size_t len);
inline uint64_t TCPPseudoHeaderSum(std::span<const uint8_t> packet, size_t tcp_len) {
  return PseudoHeaderSum(packet, 6, tcp_len);
}

}  // namespace veln::tunif
