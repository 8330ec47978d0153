/*
 * Converts between large packets with a virtio-net header and ordinary packets that each stand on
 * their own. A caller decodes the header, then passes it with the packet either to
 * CompleteChecksum, which works in place, or to Segment, which copies into the caller's buffers.
 * Segment validates the headers for TCP itself and hands UDP to segmentUDP; both then run cut,
 * which fixes the IP fields and calls back for the transport ones. Segment computes every checksum
 * afresh, so a partial one in the large packet needs no completing first. No state is kept between
 * calls.
 */
#include "tunif/offload.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/checksum.h"

namespace veln::tunif {
namespace {

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;

// Copying through memcpy allows any alignment of p and keeps the host's byte order, unlike
// base::GetU16 and base::PutU16, which serve the packet fields.
uint16_t loadNative16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void storeNative16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// The caller must supply at least kSize readable bytes; nothing here checks it.
VirtioHeader VirtioHeader::Decode(const uint8_t* b) {
  VirtioHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  h.hdr_len = loadNative16(b + 2);
  h.gso_size = loadNative16(b + 4);
  h.csum_start = loadNative16(b + 6);
  h.csum_offset = loadNative16(b + 8);
  return h;
}

void VirtioHeader::Encode(uint8_t* b) const {
  b[0] = flags;
  b[1] = gso_type;
  storeNative16(b + 2, hdr_len);
  storeNative16(b + 4, gso_size);
  storeNative16(b + 6, csum_start);
  storeNative16(b + 8, csum_offset);
}

base::Status CompleteChecksum(const VirtioHeader& h, std::span<uint8_t> packet) {
  if ((h.flags & VirtioHeader::kNeedsCsum) == 0) return {};
  // Widened to size_t so that two large 16-bit offsets cannot wrap past the check. With csum_start
  // 40 and csum_offset 16 the field is at 56, and the packet needs at least 58 bytes. Passing the
  // check also keeps csum_start inside the packet for subspan below.
  const size_t field = size_t{h.csum_start} + h.csum_offset;
  if (field + 2 > packet.size()) {
    return base::Fail(base::StrCat("tunif: checksum field at ", field, " outside a packet of ",
                                   packet.size(), " bytes"));
  }
  // The field is not zeroed first: the pseudo-header sum it holds has to be part of this total.
  const uint64_t sum = base::ChecksumAdd(0, packet.subspan(h.csum_start));
  base::PutU16(&packet[field], base::Checksum(sum));
  return {};
}

uint64_t PseudoHeaderSum(std::span<const uint8_t> packet, uint8_t protocol, size_t len) {
  // The length goes in as two 16-bit halves, since a large packet's may exceed 65535: 65556 adds 1
  // and 20.
  uint64_t sum = protocol + (len >> 16) + (len & 0xffff);
  if ((packet[0] >> 4) == 4) return base::ChecksumAdd(sum, packet.subspan(12, 8));
  return base::ChecksumAdd(sum, packet.subspan(8, 32));
}

namespace {

// The part of Segment both protocols share: copies the headers (hdr bytes, the transport header
// at l4) in front of every `size` bytes of payload into out[i] from `offset` on, sets the IP
// length (and for IPv4 identification and header checksum) of each, and lets fix finish the
// transport header: fix(segment, index, count, total length).
template <typename Fix>
base::Result<size_t> cut(std::span<const uint8_t> packet, bool v4, size_t l4, size_t hdr,
                         size_t size, std::span<std::vector<uint8_t>> out,
                         std::span<size_t> sizes, size_t offset, Fix fix) {
  if (size == 0) return base::Fail("tunif: zero segment size");
  const size_t payload = packet.size() - hdr;
  // Rounds up, so 3000 payload bytes at size 1400 give 3 segments of 1400, 1400 and 200. A packet
  // of headers alone still yields one segment.
  const size_t n = std::max<size_t>(1, (payload + size - 1) / size);
  // Checked before the loop, so a packet that does not fit leaves out and sizes untouched.
  if (n > out.size() || n > sizes.size()) {
    return base::Fail(base::StrCat("tunif: ", n, " segments exceed a batch of ", out.size()));
  }
  const uint16_t id = v4 ? base::GetU16(&packet[4]) : 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t start = hdr + i * size;
    const size_t len = std::min(size, packet.size() - start);
    std::vector<uint8_t>& buf = out[i];
    // Buffers only grow, so one may be longer than its segment; sizes[i] holds the real length.
    if (buf.size() < offset + hdr + len) buf.resize(offset + hdr + len);
    uint8_t* seg = buf.data() + offset;
    std::memcpy(seg, packet.data(), hdr);
    std::memcpy(seg + hdr, packet.data() + start, len);
    const size_t total = hdr + len;
    if (v4) {
      base::PutU16(seg + 2, static_cast<uint16_t>(total));
      // Each segment counts up from the original identification, wrapping after 65535 to 0.
      base::PutU16(seg + 4, static_cast<uint16_t>(id + i));
      // The header checksum covers its own field, so that must be zero while summing, and the
      // length and identification must already be final.
      base::PutU16(seg + 10, 0);
      base::PutU16(seg + 10, base::Checksum(base::ChecksumAdd(0, std::span(seg, l4))));
    } else {
      // IPv6 counts everything after the fixed 40 bytes, including extension headers when l4 is
      // larger.
      base::PutU16(seg + 4, static_cast<uint16_t>(total - kIPv6Header));
    }
    // Runs once headers and payload are in place, because the transport checksum covers both.
    fix(seg, i, n, total);
    sizes[i] = total;
  }
  return n;
}

// The checksum of the transport header at l4 of a segment `total` bytes long (its checksum
// field at `field` is zeroed first).
uint16_t transportChecksum(uint8_t* seg, size_t l4, size_t total, uint8_t protocol,
                           size_t field) {
  base::PutU16(seg + l4 + field, 0);
  const size_t len = total - l4;
  return base::Checksum(base::ChecksumAdd(PseudoHeaderSum(std::span(seg, total), protocol, len),
                                          std::span<const uint8_t>(seg + l4, len)));
}

// Segment for kGSOUDP: the IP header (either version, its length at csum_start) and the UDP
// header go in front of every gso_size bytes of payload.
base::Result<size_t> segmentUDP(const VirtioHeader& h, std::span<const uint8_t> packet,
                                std::span<std::vector<uint8_t>> out, std::span<size_t> sizes,
                                size_t offset) {
  const size_t l4 = h.csum_start;
  if (packet.empty()) return base::Fail("tunif: empty packet");
  const bool v4 = (packet[0] >> 4) == 4;
  // The low four bits of the first IPv4 byte count 4-byte words: 0x45 means a 20-byte header. For
  // IPv6 a larger l4 is accepted, leaving room for extension headers.
  if (v4 ? (l4 < kIPv4MinHeader || static_cast<size_t>(packet[0] & 0x0fu) * 4 != l4)
         : ((packet[0] >> 4) != 6 || l4 < kIPv6Header)) {
    return base::Fail("tunif: transport header offset does not match the IP header");
  }
  // With extension headers, byte 6 names the first of them instead of UDP, so the protocol is
  // compared only when l4 is exactly 40.
  if ((v4 || l4 == kIPv6Header) && packet[v4 ? 9 : 6] != 17) {
    return base::Fail("tunif: UDP segmentation of a packet that is not UDP");
  }
  const size_t hdr = l4 + kUDPHeader;
  if (hdr > packet.size()) return base::Fail("tunif: truncated UDP header");
  return cut(packet, v4, l4, hdr, h.gso_size, out, sizes, offset,
             [l4](uint8_t* seg, size_t, size_t, size_t total) {
               base::PutU16(seg + l4 + kUDPLength, static_cast<uint16_t>(total - l4));
               const uint16_t check = transportChecksum(seg, l4, total, 17, kUDPChecksum);
               // Zero would mean "no checksum".
               base::PutU16(seg + l4 + kUDPChecksum, check == 0 ? 0xffff : check);
             });
}

}  // namespace

base::Result<size_t> Segment(const VirtioHeader& h, std::span<const uint8_t> packet,
                             std::span<std::vector<uint8_t>> out, std::span<size_t> sizes,
                             size_t offset) {
  if (h.gso_type == VirtioHeader::kGSOUDP) return segmentUDP(h, packet, out, sizes, offset);
  if (h.gso_type != VirtioHeader::kGSOTCPv4 && h.gso_type != VirtioHeader::kGSOTCPv6) {
    return base::Fail(base::StrCat("tunif: unsupported segmentation type ", int{h.gso_type}));
  }
  // The transport header starts at csum_start; the IP header in front of it is checked against
  // the packet's own fields rather than trusted.
  const size_t l4 = h.csum_start;
  const bool v4 = h.gso_type == VirtioHeader::kGSOTCPv4;
  if (packet.empty() || (packet[0] >> 4) != (v4 ? 4 : 6)) {
    return base::Fail("tunif: segmentation type does not match the IP version");
  }
  if (v4 ? (l4 < kIPv4MinHeader || static_cast<size_t>(packet[0] & 0x0fu) * 4 != l4)
         : (l4 < kIPv6Header)) {
    return base::Fail("tunif: transport header offset does not match the IP header");
  }
  if (l4 + kTCPMinHeader > packet.size()) return base::Fail("tunif: truncated TCP header");
  if (v4 && packet[9] != 6) return base::Fail("tunif: segmentation of a packet that is not TCP");
  // The upper four bits count 4-byte words: 0x80 gives 32 bytes, 12 of them options.
  const size_t hdr = l4 + static_cast<size_t>(packet[l4 + 12] >> 4) * 4;
  // The upper bound matters to cut, whose payload subtraction would otherwise wrap.
  if (hdr < l4 + kTCPMinHeader || hdr > packet.size()) {
    return base::Fail("tunif: bad TCP header length");
  }
  const size_t mss = h.gso_size;
  const uint32_t seq = base::GetU32(&packet[l4 + kTCPSeq]);
  return cut(packet, v4, l4, hdr, mss, out, sizes, offset,
             [l4, mss, seq](uint8_t* seg, size_t i, size_t n, size_t total) {
               uint8_t* tcp = seg + l4;
               // Sequence numbers wrap modulo 2^32: from 0xffffff00 with an mss of 1400, segment 1
               // starts at 0x478.
               base::PutU32(tcp + kTCPSeq, static_cast<uint32_t>(seq + i * mss));
               // A FIN on an earlier segment would end the stream before its remaining data.
               if (i + 1 < n) tcp[kTCPFlags] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
               if (i > 0) tcp[kTCPFlags] &= static_cast<uint8_t>(~kTCPCwr);
               // Must come last, as the sum covers the sequence number and flags just changed.
               base::PutU16(tcp + kTCPChecksum, transportChecksum(seg, l4, total, 6, kTCPChecksum));
             });
}

}  // namespace veln::tunif
