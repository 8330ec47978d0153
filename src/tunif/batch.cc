#include "tunif/batch.h"

#include <cstring>

#include "base/bytes.h"
#include "base/checksum.h"

namespace veln::tunif {
namespace {

constexpr size_t kIPv6Header = 40;
constexpr size_t kPorts = kIPv6Header;  // source and destination port, 4 bytes
constexpr size_t kAddrs = 8;            // source and destination address, 32 bytes
constexpr size_t kOffFlags = 52;        // TCP data offset, flags, window, checksum, urgent
constexpr size_t kMinTCPv6 = kIPv6Header + kTCPMinHeader;

// What Add needs to know of a packet.
struct tcpView {
  bool keyed = false;      // IPv6 carrying TCP directly, with room for the ports
  bool mergeable = false;  // a data segment that may start or join a merge
  size_t header = 0;       // TCP header length
  size_t payload = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
};

tcpView inspect(std::span<const uint8_t> p) {
  tcpView v;
  if (p.size() < kMinTCPv6 || (p[0] >> 4) != 6 || p[6] != 6) return v;
  v.keyed = true;
  if (size_t{base::GetU16(&p[4])} + kIPv6Header != p.size()) return v;
  v.header = static_cast<size_t>(p[kOffFlags] >> 4) * 4;
  if (v.header < kTCPMinHeader || kIPv6Header + v.header > p.size()) return v;
  v.payload = p.size() - kIPv6Header - v.header;
  v.flags = p[kIPv6Header + kTCPFlags];
  v.seq = base::GetU32(&p[kIPv6Header + kTCPSeq]);
  if (v.payload == 0 || (v.flags & ~(kTCPAckFlag | kTCPPsh)) != 0 || !(v.flags & kTCPAckFlag)) {
    return v;
  }
  const size_t tcp_len = p.size() - kIPv6Header;
  const uint64_t sum = base::ChecksumAdd(TCPPseudoHeaderSum(p, tcp_len), p.subspan(kIPv6Header));
  v.mergeable = base::ChecksumFold(sum) == 0xffff;
  return v;
}

// What Add needs to know of a UDP datagram.
struct udpView {
  bool keyed = false;      // IPv6 carrying UDP directly
  bool mergeable = false;  // lengths agree, payload not empty, checksum right
  size_t payload = 0;
};

udpView inspectUDP(std::span<const uint8_t> p) {
  udpView v;
  if (p.size() < kIPv6Header + kUDPHeader || (p[0] >> 4) != 6 || p[6] != 17) return v;
  v.keyed = true;
  const size_t udp_len = p.size() - kIPv6Header;
  if (size_t{base::GetU16(&p[4])} != udp_len ||
      size_t{base::GetU16(&p[kIPv6Header + kUDPLength])} != udp_len ||
      base::GetU16(&p[kIPv6Header + kUDPChecksum]) == 0) {
    return v;
  }
  v.payload = udp_len - kUDPHeader;
  const uint64_t sum = base::ChecksumAdd(PseudoHeaderSum(p, 17, udp_len), p.subspan(kIPv6Header));
  v.mergeable = v.payload > 0 && base::ChecksumFold(sum) == 0xffff;
  return v;
}

bool sameFlow(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + kAddrs, b + kAddrs, 32) == 0 &&
         std::memcmp(a + kPorts, b + kPorts, 4) == 0;
}

}  // namespace

void PacketBatch::Add(std::span<const uint8_t> packet) {
  ++added_;
  if (merge_udp_ && addUDP(packet)) return;
  tcpView v;
  if (merge_) v = inspect(packet);
  if (v.keyed) {
    // Only the stream's newest packet may grow: joining an older one would reorder the stream.
    for (size_t i = used_; i-- > 0;) {
      item& it = items_[i];
      const uint8_t* first = it.buf.data() + kHeadroom;
      if (it.kind != item::kind::tcp || !sameFlow(first, packet.data())) continue;
      const uint8_t* p = packet.data();
      const size_t size = it.buf.size() - kHeadroom;
      const bool joins =
          it.open && v.mergeable && v.header == it.tcp_header && v.seq == it.next_seq &&
          v.payload <= it.mss && size + v.payload <= kMaxMerged && std::memcmp(first, p, 4) == 0 &&
          first[7] == p[7] &&  // class, flow label, hop limit
          std::memcmp(first + kIPv6Header + kTCPAck, p + kIPv6Header + kTCPAck, 4) == 0 &&
          first[kOffFlags] == p[kOffFlags] &&                               // data offset
          std::memcmp(first + kOffFlags + 2, p + kOffFlags + 2, 2) == 0 &&  // window
          std::memcmp(first + kOffFlags + 6, p + kOffFlags + 6, 2) == 0 &&  // urgent pointer
          std::memcmp(first + kMinTCPv6, p + kMinTCPv6, v.header - kTCPMinHeader) == 0;
      if (!joins) break;
      const size_t start = kIPv6Header + v.header;
      it.buf.insert(it.buf.end(), packet.begin() + static_cast<std::ptrdiff_t>(start),
                    packet.end());
      ++it.segments;
      it.next_seq += static_cast<uint32_t>(v.payload);
      // A short segment or a push ends the merge: the host must see the push, and a segment
      // after a short one could not be cut back at the same size.
      if (v.payload < it.mss || (v.flags & kTCPPsh)) {
        it.open = false;
        it.buf[kHeadroom + kIPv6Header + kTCPFlags] |= v.flags & kTCPPsh;
      }
      return;
    }
  }

  item& it = push(packet);
  it.kind = v.keyed ? item::kind::tcp : item::kind::other;
  it.open = v.mergeable && !(v.flags & kTCPPsh);
  it.mss = static_cast<uint16_t>(v.payload);
  it.next_seq = v.seq + static_cast<uint32_t>(v.payload);
  it.tcp_header = v.header;
}

bool PacketBatch::addUDP(std::span<const uint8_t> packet) {
  const udpView v = inspectUDP(packet);
  if (!v.keyed) return false;
  const uint8_t* p = packet.data();
  for (size_t i = used_; i-- > 0;) {
    item& it = items_[i];
    const uint8_t* first = it.buf.data() + kHeadroom;
    if (it.kind != item::kind::udp || !sameFlow(first, p)) continue;
    const size_t size = it.buf.size() - kHeadroom;
    const bool joins = it.open && v.mergeable && v.payload <= it.mss &&
                       it.segments < kMaxUDPSegments && size + v.payload <= kMaxMerged &&
                       std::memcmp(first, p, 4) == 0 && first[7] == p[7];
    if (!joins) break;
    it.buf.insert(it.buf.end(), packet.begin() + kIPv6Header + kUDPHeader, packet.end());
    ++it.segments;
    // A short datagram ends the merge: one after it could not be cut back at the same size.
    if (v.payload < it.mss) it.open = false;
    return true;
  }
  item& it = push(packet);
  it.kind = item::kind::udp;
  it.open = v.mergeable;
  it.mss = static_cast<uint16_t>(v.payload);
  return true;
}

PacketBatch::item& PacketBatch::push(std::span<const uint8_t> packet) {
  if (used_ == items_.size()) items_.emplace_back();
  item& it = items_[used_++];
  it.buf.assign(kHeadroom, 0);
  it.buf.insert(it.buf.end(), packet.begin(), packet.end());
  it.segments = 1;
  return it;
}

VirtioHeader PacketBatch::header(size_t i) const {
  const item& it = items_[i];
  if (it.segments < 2) return {};
  const bool udp = it.kind == item::kind::udp;
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsCsum;
  h.gso_type = udp ? VirtioHeader::kGSOUDP : VirtioHeader::kGSOTCPv6;
  h.hdr_len = static_cast<uint16_t>(kIPv6Header + (udp ? kUDPHeader : it.tcp_header));
  h.gso_size = it.mss;
  h.csum_start = kIPv6Header;
  h.csum_offset = udp ? kUDPChecksum : kTCPChecksum;
  return h;
}

std::span<uint8_t> PacketBatch::buffer(size_t i) {
  item& it = items_[i];
  if (it.segments >= 2) finish(it);
  return it.buf;
}

void PacketBatch::finish(item& it) {
  // The merged packet gets its real length, and in the checksum field the pseudo-header sum
  // alone: the header's kNeedsCsum asks the host to add the rest, as it does for its own packets.
  uint8_t* p = it.buf.data() + kHeadroom;
  const size_t size = it.buf.size() - kHeadroom;
  const size_t l4_len = size - kIPv6Header;
  const bool udp = it.kind == item::kind::udp;
  base::PutU16(p + 4, static_cast<uint16_t>(l4_len));
  if (udp) base::PutU16(p + kIPv6Header + kUDPLength, static_cast<uint16_t>(l4_len));
  const uint64_t pseudo = PseudoHeaderSum(std::span(p, size), udp ? 17 : 6, l4_len);
  base::PutU16(p + kIPv6Header + (udp ? kUDPChecksum : kTCPChecksum), base::ChecksumFold(pseudo));
}

void PacketBatch::Clear() {
  // Buffers are kept for the next batch, so batches of small packets allocate nothing: the first
  // kKeptBuffers whatever their size, up to kKeptItems in all when no larger than a plain packet.
  // The rest, grown by a burst of many streams, are released so an idle node does not hold on
  // to them.
  if (items_.size() > kKeptItems) items_.resize(kKeptItems);
  for (size_t i = kKeptBuffers; i < items_.size(); ++i) {
    if (items_[i].buf.capacity() > kKeptBufferBytes) items_[i].buf = std::vector<uint8_t>();
  }
  used_ = 0;
  added_ = 0;
}

}  // namespace veln::tunif
