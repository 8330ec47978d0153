// Packets gathered on one thread to be handed to the host together (Iface::WriteBatch).
//
// With merging on, consecutive segments of one TCP stream over IPv6 are joined into one large
// packet as they are added, the way a network card's receive offload joins them: same addresses,
// ports, acknowledgement, window, options and header fields, each segment continuing the previous
// one's sequence, all but the last exactly as long as the first, no flag but ACK (PSH ends a
// merge), and every segment's checksum verified first. The host then takes one write and runs
// its TCP receive path once for the lot. With UDP merging on as well, consecutive datagrams of
// one flow over IPv6 (same addresses, ports and header fields, all but the last exactly as long
// as the first, checksums verified) are joined likewise, and the host cuts them back into the
// same datagrams as it takes them. Packets of one stream keep their order; packets of
// different streams may leave in another order than they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunif/offload.h"

namespace veln::tunif {

class PacketBatch {
 public:
  // Bytes kept free in front of every packet for the device's own header.
  static constexpr size_t kHeadroom = 16;
  // The largest packet a merge may build: the IPv6 payload length is a 16-bit field.
  static constexpr size_t kMaxMerged = 40 + 65535;

  // The most datagrams one merged UDP packet holds (the host takes at most 128 per write).
  static constexpr uint16_t kMaxUDPSegments = 64;

  explicit PacketBatch(bool merge, bool merge_udp = false)
      : merge_(merge), merge_udp_(merge && merge_udp) {}

  // Copies packet into the batch, merging it when it continues a stream's open packet.
  void Add(std::span<const uint8_t> packet);
  // Packets added since the last Clear, before merging.
  size_t added() const { return added_; }
  // Packets to write, after merging.
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Packet i with kHeadroom free bytes in front of it: buffer(i).subspan(kHeadroom) is the
  // packet. A merged packet is finished (length, checksum) and its header describes it; any other
  // packet has a zero header.
  std::span<uint8_t> buffer(size_t i);
  VirtioHeader header(size_t i) const;
  // Empties the batch; buffers are kept for reuse (a few of any size, more of packet size).
  void Clear();

 private:
  // One packet to write, with the state needed to merge more segments into it.
  struct item {
    std::vector<uint8_t> buf;  // kHeadroom bytes, then the packet
    // An IPv6 TCP packet (flow fields below are set) or UDP datagram (with UDP merging on):
    // what later packets of its flow may join.
    enum class kind { other, tcp, udp } kind = kind::other;
    bool open = false;         // further segments may join
    uint16_t mss = 0;          // payload bytes of the first segment
    uint16_t segments = 0;
    uint32_t next_seq = 0;
    size_t tcp_header = 0;  // TCP header length with options
  };

  void finish(item& it);
  // A new item holding packet alone.
  item& push(std::span<const uint8_t> packet);
  // Adds an IPv6 UDP datagram (merged or as a new item); false for any other packet.
  bool addUDP(std::span<const uint8_t> packet);

  static constexpr size_t kKeptBuffers = 8;
  static constexpr size_t kKeptItems = 64;
  static constexpr size_t kKeptBufferBytes = 2048;

  const bool merge_;
  const bool merge_udp_;
  std::vector<item> items_;  // items_[0, used_) are in use
  size_t used_ = 0;
  size_t added_ = 0;
};

}  // namespace veln::tunif
