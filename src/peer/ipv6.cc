/*
 * Reads and builds raw IPv6 packets by byte offset. walkIPv6Headers finds the upper-layer header,
 * and both parseL4 and isICMPv6Error start from its result, each treating a failed walk as its own
 * refusing answer. buildPacketTooBig fills in a complete reply and leaves the checksum to
 * icmpv6Checksum as the last step.
 */
#include "peer/ipv6.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/checksum.h"

namespace veln::peer {
namespace {

// Extension headers walked before giving up; a longer chain is refused rather than followed.
constexpr int kMaxExtensionHeaders = 8;
constexpr size_t kSrcOffset = 8;
constexpr size_t kDstOffset = 24;
constexpr size_t kICMPv6HeaderSize = 8;
constexpr uint8_t kReplyHopLimit = 64;

bool hasAddrAt(std::span<const uint8_t> p, size_t off, const IPv6Bytes& addr) {
  return p.size() >= kIPv6HeaderSize && (p[0] >> 4) == 6 &&
         std::memcmp(p.data() + off, addr.data(), addr.size()) == 0;
}

}  // namespace

std::optional<UpperLayer> walkIPv6Headers(std::span<const uint8_t> p) {
  if (p.size() < kIPv6HeaderSize) return std::nullopt;
  uint8_t h = p[6];
  size_t o = kIPv6HeaderSize;
  for (int c = 0;; c++) {
    // The limit is tested before the header type, so a packet with exactly eight extension headers
    // is refused even if UDP follows, while seven pass.
    if (c >= kMaxExtensionHeaders) return std::nullopt;
    if (h != kProtoHopByHop && h != kProtoRouting && h != kProtoDestOpts) break;
    if (o + 2 > p.size()) return std::nullopt;
    h = p[o];
    // The length byte counts 8-byte units beyond the first, so 0 advances 8 bytes and 4 advances
    // 40. Each step moves forward, and the offset may end exactly at the packet's end, which is
    // why callers check for bytes there.
    o += (size_t{p[o + 1]} + 1) * 8;
    if (o > p.size()) return std::nullopt;
  }
  return UpperLayer{h, o};
}

std::optional<L4> parseL4(std::span<const uint8_t> p) {
  auto ul = walkIPv6Headers(p);
  if (!ul || (ul->proto != kProtoTCP && ul->proto != kProtoUDP)) return std::nullopt;
  if (ul->offset + 4 > p.size()) return std::nullopt;
  return L4{ul->proto, base::GetU16(&p[ul->offset]), base::GetU16(&p[ul->offset + 2])};
}

bool isICMPv6Error(std::span<const uint8_t> p) {
  auto ul = walkIPv6Headers(p);
  if (!ul) return true;
  switch (ul->proto) {
    case kProtoTCP:
    case kProtoUDP:
      return false;
    case kProtoICMPv6:
      return ul->offset >= p.size() || p[ul->offset] < 128;
    default:
      return true;
  }
}

std::vector<uint8_t> buildPacketTooBig(std::span<const uint8_t> p, uint32_t mtu) {
  // The subtraction is unsigned and would wrap for an mtu below 48. For 1280, a 2000-byte packet
  // is cut to 1232 quoted bytes.
  const size_t n = std::min(p.size(), size_t{mtu} - kIPv6HeaderSize - kICMPv6HeaderSize);
  std::vector<uint8_t> r(kIPv6HeaderSize + kICMPv6HeaderSize + n);
  r[0] = 0x60;
  base::PutU16(&r[4], static_cast<uint16_t>(kICMPv6HeaderSize + n));
  r[6] = kProtoICMPv6;
  r[7] = kReplyHopLimit;
  std::memcpy(&r[kSrcOffset], &p[kDstOffset], 16);
  std::memcpy(&r[kDstOffset], &p[kSrcOffset], 16);
  r[40] = kICMPv6PacketTooBig;
  r[41] = 0;
  r[44] = static_cast<uint8_t>(mtu >> 24);
  r[45] = static_cast<uint8_t>(mtu >> 16);
  r[46] = static_cast<uint8_t>(mtu >> 8);
  r[47] = static_cast<uint8_t>(mtu);
  std::memcpy(&r[48], p.data(), n);
  // This must come last, since the sum covers the addresses, the MTU field and the quoted bytes
  // written above.
  base::PutU16(&r[42], icmpv6Checksum(r));
  return r;
}

uint16_t icmpv6Checksum(std::span<const uint8_t> p) {
  const auto msg = p.subspan(kIPv6HeaderSize);
  const uint64_t len = msg.size();
  uint64_t sum = 0;
  sum = base::ChecksumAdd(sum, p.subspan(kSrcOffset, 32));  // source and destination
  sum += (len >> 16) + (len & 0xffff);
  sum += kProtoICMPv6;
  // The message is split at even offsets, so its 16-bit words stay aligned although bytes 2 and 3
  // are left out.
  sum = base::ChecksumAdd(sum, msg.first(2));  // type and code; the checksum field counts as zero
  sum = base::ChecksumAdd(sum, msg.subspan(4));
  return base::Checksum(sum);
}

bool validInnerSource(std::span<const uint8_t> p, const IPv6Bytes& addr) {
  return hasAddrAt(p, kSrcOffset, addr);
}

bool validInnerDest(std::span<const uint8_t> p, const IPv6Bytes& addr) {
  return hasAddrAt(p, kDstOffset, addr);
}

IPv6Bytes innerDest(std::span<const uint8_t> p) {
  IPv6Bytes a;
  std::memcpy(a.data(), p.data() + kDstOffset, a.size());
  return a;
}

}  // namespace veln::peer
