// Two targets in one: raw bytes as a virtio-net header and packet for Segment and
// CompleteChecksum (they must never read or write out of bounds), and a generated sequence of
// TCP segments and UDP datagrams of a few flows for PacketBatch, whose merged packets, cut back,
// must give every flow's packets bit for bit and in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/checksum.h"
#include "tunif/batch.h"
#include "tunif/offload.h"

namespace {

using veln::tunif::VirtioHeader;
using Bytes = std::vector<uint8_t>;

void raw(std::span<const uint8_t> in) {
  if (in.size() < VirtioHeader::kSize) return;
  VirtioHeader h = VirtioHeader::Decode(in.data());
  Bytes packet(in.begin() + VirtioHeader::kSize, in.end());
  std::vector<Bytes> out(64);
  std::vector<size_t> sizes(64);
  (void)veln::tunif::Segment(h, packet, out, sizes, 16);
  (void)veln::tunif::CompleteChecksum(h, packet);
  // The same bytes as packets from a peer, in pieces: merging must stay within bounds.
  veln::tunif::PacketBatch b(true, true);
  for (size_t at = 0; at < packet.size();) {
    const size_t len = std::min<size_t>(packet.size() - at, 60 + packet[at] % 200);
    b.Add(std::span(packet).subspan(at, len));
    at += len;
  }
  for (size_t i = 0; i < b.size(); ++i) (void)b.buffer(i), (void)b.header(i);
}

// A TCP segment over IPv6 from a 6-byte record: stream, flags, payload length, sequence
// adjustment, header variation.
Bytes segment(const uint8_t* r, std::map<int, uint32_t>& next_seq) {
  const int stream = r[0] % 3;
  Bytes p(40 + 32, 0);
  p[0] = 0x60;
  p[6] = 6;
  p[7] = (r[5] & 1) ? 63 : 64;
  p[23] = 1;
  p[39] = 2;
  p[40] = 0x9c;
  p[41] = static_cast<uint8_t>(stream);
  p[43] = 80;
  uint32_t& seq = next_seq[stream];
  seq += (r[4] & 0x80) ? r[4] & 0x0f : 0;
  veln::base::PutU32(&p[44], seq);
  p[51] = (r[5] & 2) ? 1 : 0;  // acknowledgement
  p[52] = 0x80;                // 32-byte header: 12 bytes of options
  p[53] = r[1] & 0x3f;
  p[55] = (r[5] & 4) ? 1 : 2;  // window
  p[60] = 1;
  p[61] = 1;
  p[62] = 8;
  p[63] = 10;
  p[67] = (r[5] & 8) ? 1 : 0;  // timestamp
  const size_t payload = (r[2] << 8 | r[3]) % 1500;
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 31 + seq));
  seq += static_cast<uint32_t>(payload);
  p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<uint8_t>(p.size() - 40);
  uint64_t sum = veln::tunif::TCPPseudoHeaderSum(p, p.size() - 40);
  sum = veln::base::ChecksumAdd(sum, std::span(p).subspan(40));
  uint16_t c = veln::base::Checksum(sum);
  if (r[5] & 0x10) c ^= 1;  // now and then a damaged one
  p[56] = static_cast<uint8_t>(c >> 8);
  p[57] = static_cast<uint8_t>(c);
  return p;
}

// A UDP datagram over IPv6 from the same record: flow, payload length, header variation.
Bytes datagram(const uint8_t* r) {
  Bytes p(40 + 8, 0);
  p[0] = 0x60;
  p[6] = 17;
  p[7] = (r[5] & 1) ? 63 : 64;
  p[23] = 1;
  p[39] = 2;
  p[40] = 0x9c;
  p[41] = static_cast<uint8_t>(r[0] % 3);
  p[43] = 53;
  const size_t payload = (r[2] << 8 | r[3]) % ((r[1] & 1) ? 1400 : 80);
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + r[4]));
  const size_t len = p.size() - 40;
  veln::base::PutU16(&p[4], static_cast<uint16_t>(len));
  veln::base::PutU16(&p[44], static_cast<uint16_t>(len));
  uint64_t sum = veln::tunif::PseudoHeaderSum(p, 17, len);
  sum = veln::base::ChecksumAdd(sum, std::span(p).subspan(40));
  uint16_t c = veln::base::Checksum(sum);
  if (r[5] & 0x10) c ^= 1;  // now and then a damaged one
  if (r[5] & 0x40) c = 0;   // or none
  veln::base::PutU16(&p[46], c);
  return p;
}

// The flow a generated packet belongs to: protocol and source port.
int flow(std::span<const uint8_t> p) { return p[6] << 8 | p[41]; }

void batch(std::span<const uint8_t> in) {
  std::map<int, uint32_t> next_seq;
  std::vector<Bytes> sent;
  veln::tunif::PacketBatch b(true, true);
  for (size_t i = 0; i + 6 <= in.size() && sent.size() < 200; i += 6) {
    sent.push_back((in[i + 5] & 0x20) ? datagram(&in[i]) : segment(&in[i], next_seq));
    b.Add(sent.back());
  }
  if (b.added() != sent.size() || b.size() > sent.size()) std::abort();
  std::map<int, std::vector<Bytes>> want, got;
  for (const Bytes& p : sent) want[flow(p)].push_back(p);
  for (size_t i = 0; i < b.size(); ++i) {
    const VirtioHeader h = b.header(i);
    auto packet = b.buffer(i).subspan(veln::tunif::PacketBatch::kHeadroom);
    if (h.gso_type == VirtioHeader::kGSONone) {
      got[flow(packet)].emplace_back(packet.begin(), packet.end());
      continue;
    }
    std::vector<Bytes> out(200);
    std::vector<size_t> sizes(200);
    auto n = veln::tunif::Segment(h, packet, out, sizes, 0);
    if (!n) std::abort();
    for (size_t j = 0; j < *n; ++j) {
      got[flow(packet)].emplace_back(out[j].begin(), out[j].begin() + sizes[j]);
    }
  }
  if (got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    batch(in);
  } else {
    raw(in);
  }
  return 0;
}
