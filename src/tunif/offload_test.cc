/*
 * Builds TCP and UDP packets byte by byte, with checksums from a summation written separately from
 * the code under test, and uses them both as input and as the expected output. The main check is a
 * round trip: packets enter a PacketBatch through Add, come out as buffers each paired with a
 * VirtioHeader, and are cut back by Segment and compared with the packets that went in. The same
 * builders feed direct tests of Segment, which compare every cut or expect an exact error text,
 * and of CompleteChecksum. The last tests pass batches through WriteBatch to a device that records
 * what it is handed.
 */
#include "tunif/offload.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <utility>

#include "base/bytes.h"
#include "base/checksum.h"
#include "testing/hexbytes.h"
#include "tunif/batch.h"
#include "tunif/iface.h"

namespace veln::tunif {
namespace {

using Bytes = std::vector<uint8_t>;

// An independent, word-at-a-time Internet checksum over the concatenation of the pieces.
uint16_t naiveSum(std::initializer_list<std::span<const uint8_t>> pieces) {
  // The pieces are joined before any padding, so a piece of odd length in the middle does not
  // shift the byte pairs after it; a zero byte is added just once, at the very end.
  Bytes all;
  for (auto p : pieces) all.insert(all.end(), p.begin(), p.end());
  if (all.size() % 2) all.push_back(0);
  uint32_t sum = 0;
  for (size_t i = 0; i < all.size(); i += 2) {
    sum += static_cast<uint32_t>(all[i] << 8 | all[i + 1]);
    // Folding at every step keeps the sum within 16 bits, so it cannot overflow. One fold is
    // enough: the largest case, 0xffff + 0xffff = 0x1fffe, becomes 0xfffe + 1 = 0xffff.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The high half is widened to unsigned before the shift; as a promoted int, a value of 0x8000 or
// more would be shifted into the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }

// The sum of the TCP pseudo-header and the TCP part of an IPv4 or IPv6 packet (without
// extension headers): 0xffff when its checksum is right.
uint16_t tcpSum(const Bytes& p) {
  const bool v4 = (p[0] >> 4) == 4;
  // The low nibble of an IPv4 packet's first byte counts 32-bit words, so 0x45 gives 5 * 4 = 20
  // bytes. For IPv6 the transport header is taken to start right after the fixed 40 bytes.
  const size_t l4 = v4 ? (p[0] & 0x0f) * 4u : 40;
  const size_t len = p.size() - l4;
  Bytes pseudo;
  if (v4) {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
  } else {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
  }
  // One tail serves both IP versions, though their pseudo-headers are laid out differently: the
  // order of 16-bit words does not change the sum, and the extra zero words of the IPv6 form add
  // nothing. The length is kept to 16 bits, so the transport part must stay below 64 KiB.
  const Bytes tail = {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 6};
  pseudo.insert(pseudo.end(), tail.begin(), tail.end());
  return naiveSum({pseudo, std::span(p).subspan(l4)});
}

bool tcpChecksumValid(const Bytes& p) { return tcpSum(p) == 0xffff; }

// The defaults describe a plain data segment that can be merged; a test changes the one field it
// is about and leaves the rest alone.
struct TCPSpec {
  bool v4 = false;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint8_t flags = kTCPAckFlag;
  uint16_t window = 512;
  uint8_t hop_limit = 64;
  uint16_t sport = 40000;
  uint16_t dport = 5201;
  // These 12 bytes make the TCP header 32 bytes and an IPv6 packet's headers 72, a number many
  // expectations below are built on. The last byte, options[11], belongs to the echoed timestamp.
  Bytes options = testing::Hex("01 01 08 0a 00 00 10 00 00 00 20 00");  // NOP NOP timestamps
  size_t payload = 100;
  uint8_t fill = 0;  // payload byte i is fill + i
};

// A TCP packet with a correct checksum between two fixed addresses.
Bytes tcpPacket(const TCPSpec& s) {
  Bytes ip;
  if (s.v4) {
    ip = testing::Hex("45 00 00 00 12 34 40 00 40 06 00 00 0a 00 00 01 0a 00 00 02");
    ip[8] = s.hop_limit;
  } else {
    ip = testing::Hex(
        "60 01 23 45 00 00 06 40 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
        " fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02");
    ip[7] = s.hop_limit;
  }
  // The length of the options must be a multiple of 4, because the header length is stored in
  // 32-bit words: 20 + 12 = 32 bytes is 8 words, written as 0x80 in byte 12.
  const size_t thlen = 20 + s.options.size();
  Bytes tcp(thlen);
  tcp[0] = static_cast<uint8_t>(s.sport >> 8);
  tcp[1] = static_cast<uint8_t>(s.sport);
  tcp[2] = static_cast<uint8_t>(s.dport >> 8);
  tcp[3] = static_cast<uint8_t>(s.dport);
  base::PutU32(&tcp[4], s.seq);
  base::PutU32(&tcp[8], s.ack);
  tcp[12] = static_cast<uint8_t>(thlen / 4 << 4);
  tcp[13] = s.flags;
  tcp[14] = static_cast<uint8_t>(s.window >> 8);
  tcp[15] = static_cast<uint8_t>(s.window);
  std::copy(s.options.begin(), s.options.end(), tcp.begin() + 20);
  Bytes p = ip;
  p.insert(p.end(), tcp.begin(), tcp.end());
  for (size_t i = 0; i < s.payload; ++i) p.push_back(static_cast<uint8_t>(s.fill + i));
  if (s.v4) {
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    // The template leaves bytes 10 and 11 zero, so the complement of this sum is the header
    // checksum. It has to follow the total length, which it covers.
    const uint16_t c = static_cast<uint16_t>(~naiveSum({std::span(p).first(20)}));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
  } else {
    // IPv6 counts just what follows its 40-byte header, while the IPv4 field above counts the
    // whole packet.
    p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
    p[5] = static_cast<uint8_t>(p.size() - 40);
  }
  const size_t l4 = s.v4 ? 20 : 40;
  p[l4 + 16] = p[l4 + 17] = 0;
  // This comes last because the sum covers the payload and takes the length from the packet's
  // size. With the complement in the zeroed field, a later tcpSum over the same bytes yields
  // 0xffff.
  const uint16_t c = static_cast<uint16_t>(~tcpSum(p));
  p[l4 + 16] = static_cast<uint8_t>(c >> 8);
  p[l4 + 17] = static_cast<uint8_t>(c);
  return p;
}

// Describes a large packet the way a host hands it over for cutting: where the transport header
// starts, where the checksum lies inside it, and how many bytes of headers to repeat. For IPv6
// with the default options, hdr_len is 40 + 20 + 12 = 72.
VirtioHeader tsoHeader(const TCPSpec& s, uint16_t mss) {
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsCsum;
  h.gso_type = s.v4 ? VirtioHeader::kGSOTCPv4 : VirtioHeader::kGSOTCPv6;
  h.csum_start = s.v4 ? 20 : 40;
  h.csum_offset = 16;
  h.hdr_len = static_cast<uint16_t>(h.csum_start + 20 + s.options.size());
  h.gso_size = mss;
  return h;
}

// The field id goes into IPv4 packets and flow into IPv6 packets; each is ignored for the other
// version.
struct UDPSpec {
  bool v4 = false;
  uint8_t hop_limit = 64;
  uint8_t flow = 0x45;  // low byte of the IPv6 flow label
  uint16_t id = 0x1234;
  uint16_t sport = 40000;
  uint16_t dport = 5201;
  size_t payload = 64;
  uint8_t fill = 0;  // payload byte i is fill + i
};

// A UDP datagram with a correct checksum between two fixed addresses.
Bytes udpPacket(const UDPSpec& s) {
  Bytes p = s.v4 ? testing::Hex("45 00 00 00 00 00 40 00 40 11 00 00 0a 00 00 01 0a 00 00 02")
                 : testing::Hex(
                       "60 01 23 00 00 00 11 40 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
                       " fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02");
  // Taken while the packet is still just the IP header, so it is that header's length and the
  // offset of the UDP header appended below.
  const size_t l4 = p.size();
  if (s.v4) {
    base::PutU16(&p[4], s.id);
    p[8] = s.hop_limit;
  } else {
    p[3] = s.flow;
    p[7] = s.hop_limit;
  }
  Bytes udp(8);
  base::PutU16(&udp[0], s.sport);
  base::PutU16(&udp[2], s.dport);
  base::PutU16(&udp[4], static_cast<uint16_t>(8 + s.payload));
  p.insert(p.end(), udp.begin(), udp.end());
  for (size_t i = 0; i < s.payload; ++i) p.push_back(static_cast<uint8_t>(s.fill + i));
  if (s.v4) {
    base::PutU16(&p[2], static_cast<uint16_t>(p.size()));
    base::PutU16(&p[10], static_cast<uint16_t>(~naiveSum({std::span(p).first(20)})));
  } else {
    base::PutU16(&p[4], static_cast<uint16_t>(p.size() - 40));
  }
  // The two addresses, followed by an IPv6-style tail of length and protocol 17. For IPv4 the
  // additional zero words leave the sum unchanged.
  Bytes pseudo = s.v4 ? Bytes(p.begin() + 12, p.begin() + 20) : Bytes(p.begin() + 8, p.begin() + 40);
  const size_t len = p.size() - l4;
  for (uint8_t b : {uint8_t{0}, uint8_t{0}, static_cast<uint8_t>(len >> 8),
                    static_cast<uint8_t>(len), uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{17}}) {
    pseudo.push_back(b);
  }
  const uint16_t c = static_cast<uint16_t>(~naiveSum({pseudo, std::span(p).subspan(l4)}));
  // In UDP a checksum field of zero means that none was computed, so a result of zero is sent as
  // 0xffff, which has the same value in ones' complement arithmetic.
  base::PutU16(&p[l4 + 6], c == 0 ? 0xffff : c);
  return p;
}

// Output slots for one call of Segment. The buffers start out empty, so Segment has to give them
// their size; sizes[i] counts the packet's bytes without the offset kept free in front, which is
// why at() starts reading at the offset.
struct Segments {
  std::vector<Bytes> bufs;
  std::vector<size_t> sizes;
  explicit Segments(size_t n) : bufs(n), sizes(n) {}
  Bytes at(size_t i, size_t offset) const {
    return Bytes(bufs[i].begin() + static_cast<std::ptrdiff_t>(offset),
                 bufs[i].begin() + static_cast<std::ptrdiff_t>(offset + sizes[i]));
  }
};

TEST(ChecksumTest, MatchesTheKnownIPv4HeaderSumInAnyPieceSplit) {
  // A textbook IPv4 header whose checksum field (b861) is zeroed.
  const Bytes h = testing::Hex("45 00 00 73 00 00 40 00 40 11 00 00 c0 a8 00 01 c0 a8 00 c7");
  EXPECT_EQ(base::Checksum(base::ChecksumAdd(0, h)), 0xb861);
  // The cuts advance by two because ChecksumAdd pads a piece of odd length, so an odd cut would
  // misalign every word after it. The first and last cuts also cover an empty piece on either
  // side.
  for (size_t cut = 0; cut <= h.size(); cut += 2) {
    const uint64_t sum =
        base::ChecksumAdd(base::ChecksumAdd(0, std::span(h).first(cut)), std::span(h).subspan(cut));
    EXPECT_EQ(base::Checksum(sum), 0xb861) << "cut at " << cut;
  }
  const Bytes odd = testing::Hex("01 02 03");  // the last byte is padded: 0x0102 + 0x0300
  EXPECT_EQ(base::ChecksumFold(base::ChecksumAdd(0, odd)), 0x0402);
  // One fold is not enough here: 0xffff + 1 gives 0x10000, and only the second fold brings it down
  // to 1.
  EXPECT_EQ(base::ChecksumFold(0x1ffff), 0x0001);  // carries fold back in
}

// The word-at-a-time sum against the definition (big-endian 16-bit words, one at a time), over
// lengths and alignments that leave every tail, data that carries often (all 0xff) and all-zero
// data (whose sum must stay 0, not become 0xffff).
TEST(ChecksumTest, AgreesWithTheWordByWordDefinition) {
  // Adds words into 64 bits without folding, so its raw result may differ from that of
  // ChecksumAdd; the two are comparable only after ChecksumFold.
  auto reference = [](uint64_t sum, std::span<const uint8_t> b) {
    size_t i = 0;
    for (; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
    if (i < b.size()) sum += uint32_t{b[i]} << 8;
    return sum;
  };
  // The 8 spare bytes leave room for the furthest piece, which starts at 7 and is 1500 long,
  // ending at 1507.
  std::vector<uint8_t> data(1500 + 8);
  // A fixed seed gives the same pseudo-random bytes on each run, so a failure can be repeated.
  uint32_t x = 12345;
  for (uint8_t& b : data) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  const std::vector<uint8_t> ones(1500 + 8, 0xff), zeros(1500 + 8, 0);
  // as_const gives all three pointers the same type; without it the braced list would mix const
  // and non-const pointers and would not compile.
  for (const std::vector<uint8_t>* v : {&std::as_const(data), &ones, &zeros}) {
    for (size_t start = 0; start < 8; start++) {
      for (size_t len : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 40, 63, 1280, 1379, 1500}) {
        auto piece = std::span(*v).subspan(start, len);
        // The last initial value already exceeds 16 bits, as a running sum from earlier pieces
        // may: 0x3fffe folds to 0xfffe + 3 = 0x10001 and then to 2.
        for (uint64_t initial : {uint64_t{0}, uint64_t{0x1234}, uint64_t{0x3fffe}}) {
          EXPECT_EQ(base::ChecksumFold(base::ChecksumAdd(initial, piece)),
                    base::ChecksumFold(reference(initial, piece)))
              << "start " << start << " len " << len << " initial " << initial;
        }
      }
    }
  }
}

TEST(VirtioHeaderTest, EncodesInHostOrderAndDecodesBack) {
  VirtioHeader h{VirtioHeader::kNeedsCsum, VirtioHeader::kGSOTCPv6, 72, 1308, 40, 16};
  uint8_t b[VirtioHeader::kSize];
  h.Encode(b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 4);
  uint16_t gso_size;
  // Copying the two bytes into a uint16_t reads them in the machine's own order, so the check
  // holds on little-endian and big-endian hosts alike. They sit at 4, after two single-byte fields
  // and the 16-bit hdr_len.
  std::memcpy(&gso_size, b + 4, 2);
  EXPECT_EQ(gso_size, 1308);
  EXPECT_EQ(VirtioHeader::Decode(b), h);
}

TEST(SegmentTest, CutsLargeTCPPacketsIntoCompleteSegments) {
  struct Case {
    const char* name;
    bool v4;
    size_t payload;
    uint16_t mss;
    size_t want;
  };
  // The wanted count is the payload divided by mss and rounded up, but at least one, since a
  // packet without payload still has to come out. For the largest case, 65463 = 50 * 1308 + 63,
  // hence 51.
  const Case cases[] = {
      {"ipv6 with a short tail", false, 3 * 1000 + 123, 1000, 4},
      {"ipv6 exact multiple", false, 4 * 1208, 1208, 4},
      {"ipv6 one short segment", false, 300, 1208, 1},
      {"ipv6 no payload", false, 0, 1208, 1},
      {"ipv6 64 KiB", false, 65535 - 40 - 32, 1308, 51},
      {"ipv4 with a short tail", true, 2 * 1400 + 1, 1400, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPSpec s;
    s.v4 = c.v4;
    s.payload = c.payload;
    // With 1000-byte segments the second one starts at 0xffffff00 + 1000, which wraps to 0x2e8.
    // The cast in the expectation below drops the carry in the same way.
    s.seq = 0xffffff00;  // the sequence numbers wrap inside the packet
    // Three kinds of flag in one packet: the acknowledgement belongs in every segment, push and
    // fin in the last alone, and CWR in the first alone. A lone segment is both first and last and
    // must carry them all.
    s.flags = kTCPAckFlag | kTCPPsh | kTCPFin | kTCPCwr;
    Bytes big = tcpPacket(s);
    big[(c.v4 ? 20 : 40) + 16] ^= 0x5a;  // the host leaves a partial sum here; never read
    const size_t l4 = c.v4 ? 20 : 40;
    const size_t hdr = l4 + 20 + s.options.size();

    Segments out(60);
    // A non-zero offset checks that segments are written behind the reserved space and that the
    // sizes leave it out.
    constexpr size_t kOffset = 16;
    auto n = Segment(tsoHeader(s, c.mss), big, out.bufs, out.sizes, kOffset);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    ASSERT_EQ(*n, c.want);
    size_t covered = 0;
    for (size_t i = 0; i < *n; ++i) {
      SCOPED_TRACE(i);
      const Bytes seg = out.at(i, kOffset);
      // The payload expected in this segment: mss bytes or whatever is left. For 3123 bytes that
      // is 1000, 1000, 1000 and 123; with no payload it is 0, and the segment is headers alone.
      const size_t len = std::min<size_t>(c.mss, c.payload - covered);
      ASSERT_EQ(seg.size(), hdr + len);
      EXPECT_TRUE(tcpChecksumValid(seg));
      EXPECT_EQ(get32(&seg[l4 + 4]), static_cast<uint32_t>(s.seq + covered));
      const uint8_t flags = seg[l4 + 13];
      const bool first = i == 0, last = i + 1 == *n;
      EXPECT_EQ(flags, kTCPAckFlag | (last ? kTCPPsh | kTCPFin : 0) | (first ? kTCPCwr : 0));
      // Everything else in the headers is the large packet's.
      EXPECT_TRUE(std::equal(seg.begin() + l4 + 20, seg.begin() + hdr, big.begin() + l4 + 20));
      EXPECT_TRUE(std::equal(seg.begin() + hdr, seg.end(),
                             big.begin() + static_cast<std::ptrdiff_t>(hdr + covered)));
      if (c.v4) {
        EXPECT_EQ(get16(&seg[2]), seg.size());
        // The large packet carries identification 0x1234, and each following segment counts it up
        // by one, so the IPv4 header checksum has to be computed anew for each.
        EXPECT_EQ(get16(&seg[4]), 0x1234 + i);
        EXPECT_EQ(naiveSum({std::span(seg).first(20)}), 0xffff);
      } else {
        EXPECT_EQ(get16(&seg[4]), seg.size() - 40);
        // The first four bytes hold version, traffic class and flow label, which must survive the
        // cut; the payload length right after them is rewritten.
        EXPECT_TRUE(std::equal(seg.begin(), seg.begin() + 4, big.begin()));
      }
      covered += len;
    }
    EXPECT_EQ(covered, c.payload);
  }
}

TEST(SegmentTest, CutsUDPPacketsIntoCompleteDatagrams) {
  for (bool v4 : {false, true}) {
    SCOPED_TRACE(v4 ? "ipv4" : "ipv6");
    // The datagrams the large packet stands for: 500, 500, 500 and 123 payload bytes.
    std::vector<Bytes> want;
    UDPSpec s;
    s.v4 = v4;
    for (size_t i = 0; i < 4; ++i) {
      s.payload = i < 3 ? 500 : 123;
      // Payload bytes count up modulo 256, so starting datagram i at i * 500 continues the pattern
      // of the large packet exactly where the cut falls: the second starts at 500 mod 256 = 244.
      s.fill = static_cast<uint8_t>(i * 500);
      s.id = static_cast<uint16_t>(0x1234 + i);
      want.push_back(udpPacket(s));
    }
    UDPSpec big;
    big.v4 = v4;
    big.payload = 1623;
    Bytes packet = udpPacket(big);
    const size_t l4 = v4 ? 20 : 40;
    const VirtioHeader h{VirtioHeader::kNeedsCsum, VirtioHeader::kGSOUDP,
                         static_cast<uint16_t>(l4 + 8), 500, static_cast<uint16_t>(l4), 6};
    Segments out(8);
    auto n = Segment(h, packet, out.bufs, out.sizes, 6);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    ASSERT_EQ(*n, 4u);
    // Comparing whole datagrams covers the length fields, both checksums and the IPv4
    // identification at once.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out.at(i, 6), want[i]) << i;
  }
}

TEST(SegmentTest, RefusesHeadersThatDoNotFitThePacket) {
  TCPSpec s;
  s.payload = 3000;
  const Bytes good = tcpPacket(s);
  TCPSpec s4 = s;
  s4.v4 = true;
  const Bytes good4 = tcpPacket(s4);
  struct Case {
    const char* name;
    VirtioHeader h;
    Bytes packet;
    size_t slots;
    std::string want;
  };
  // Both helpers take their argument by value and return the changed copy, so the shared good
  // headers and packets stay intact for the other cases.
  auto with = [](VirtioHeader h, auto change) {
    change(h);
    return h;
  };
  auto patched = [](Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  const VirtioHeader h6 = tsoHeader(s, 1000), h4 = tsoHeader(s4, 1000);
  UDPSpec u;
  u.payload = 100;
  const Bytes dgram = udpPacket(u);
  u.v4 = true;
  const Bytes dgram4 = udpPacket(u);
  const VirtioHeader udp6{VirtioHeader::kNeedsCsum, VirtioHeader::kGSOUDP, 48, 50, 40, 6};
  // Each input must get past the checks before the one it aims at, as the exact text shows. Thus
  // the one-byte packet 0x48 claims an IPv4 header of 8 words and csum_start is set to the
  // matching 32, so that truncation is reported and not the offset. Byte 52 is the TCP data
  // offset: 0x40 means 16 bytes, below the minimum of 20, and 0xf0 means 60, where just 30 remain.
  // The slot cases need 3000 / 1000 = 3 and 100 / 10 = 10 segments.
  const Case cases[] = {
      {"udp segmentation", with(h6, [](auto& h) { h.gso_type = 3; }), good, 8,
       "tunif: unsupported segmentation type 3"},
      {"version mismatch", h4, good, 8, "tunif: segmentation type does not match the IP version"},
      {"empty packet", h6, {}, 8, "tunif: segmentation type does not match the IP version"},
      {"ipv6 offset inside the IP header", with(h6, [](auto& h) { h.csum_start = 20; }), good, 8,
       "tunif: transport header offset does not match the IP header"},
      {"ipv4 offset off the IHL", with(h4, [](auto& h) { h.csum_start = 24; }), good4, 8,
       "tunif: transport header offset does not match the IP header"},
      {"ipv4 not TCP", h4, patched(good4, 9, 17), 8,
       "tunif: segmentation of a packet that is not TCP"},
      {"ipv4 header longer than the packet", with(h4, [](auto& h) { h.csum_start = 32; }),
       Bytes{0x48}, 8, "tunif: truncated TCP header"},
      {"truncated TCP header", h6, Bytes(good.begin(), good.begin() + 50), 8,
       "tunif: truncated TCP header"},
      {"data offset below 5", h6, patched(good, 52, 0x40), 8, "tunif: bad TCP header length"},
      {"data offset past the end", h6, patched(Bytes(good.begin(), good.begin() + 70), 52, 0xf0), 8,
       "tunif: bad TCP header length"},
      {"zero segment size", with(h6, [](auto& h) { h.gso_size = 0; }), good, 8,
       "tunif: zero segment size"},
      {"more segments than slots", h6, good, 2, "tunif: 3 segments exceed a batch of 2"},
      {"udp over tcp", with(h6, [](auto& h) { h.gso_type = VirtioHeader::kGSOUDP; }), good, 8,
       "tunif: UDP segmentation of a packet that is not UDP"},
      {"udp truncated header", udp6, Bytes(dgram.begin(), dgram.begin() + 44), 8,
       "tunif: truncated UDP header"},
      {"udp ipv4 offset off the IHL", with(udp6, [](auto& h) { h.csum_start = 24; }), dgram4, 8,
       "tunif: transport header offset does not match the IP header"},
      {"udp zero segment size", with(udp6, [](auto& h) { h.gso_size = 0; }), dgram, 8,
       "tunif: zero segment size"},
      {"udp more segments than slots", with(udp6, [](auto& h) { h.gso_size = 10; }), dgram, 8,
       "tunif: 10 segments exceed a batch of 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segments out(c.slots);
    auto n = Segment(c.h, c.packet, out.bufs, out.sizes, 0);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), c.want);
  }
}

TEST(CompleteChecksumTest, FinishesAPartialSumAndChecksItsOffsets) {
  TCPSpec s;
  s.payload = 301;  // odd: the last byte is padded
  Bytes p = tcpPacket(s);
  const Bytes want = p;
  // What the host hands over: the pseudo-header sum alone in the field.
  const uint64_t pseudo = TCPPseudoHeaderSum(p, p.size() - 40);
  // The field at 40 + 16 holds the folded sum without the complement. Summing the transport part,
  // this field included, then adds the pseudo-header in, and complementing the result gives the
  // finished checksum.
  p[56] = static_cast<uint8_t>(base::ChecksumFold(pseudo) >> 8);
  p[57] = static_cast<uint8_t>(base::ChecksumFold(pseudo));
  VirtioHeader h{VirtioHeader::kNeedsCsum, 0, 0, 0, 40, 16};
  ASSERT_TRUE(CompleteChecksum(h, p).has_value());
  EXPECT_EQ(p, want);

  Bytes untouched = p;
  // A default header does not ask for a checksum, so the packet must come back unchanged.
  EXPECT_TRUE(CompleteChecksum(VirtioHeader{}, untouched).has_value());
  EXPECT_EQ(untouched, want);

  // Puts the first byte of the field on the packet's last byte, so the second would fall outside.
  // It is the smallest offset that has to be refused: here 40 + 332 = 372 in a packet of 373
  // bytes.
  h.csum_offset = static_cast<uint16_t>(p.size() - 40 - 1);
  auto err = CompleteChecksum(h, p);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "tunif: checksum field at " + std::to_string(p.size() - 1) +
                                    " outside a packet of " + std::to_string(p.size()) + " bytes");
}

// The segments a host would send for one stream: n of them, mss bytes each but the last, which
// also carries last_flags.
std::vector<Bytes> stream(TCPSpec s, size_t n, size_t mss, size_t last,
                          uint8_t last_flags = kTCPAckFlag) {
  // The spec is a private copy whose sequence number moves on by each payload, which makes the
  // segments follow one another without a gap. The fill differs from one segment to the next, so
  // swapped payloads would show.
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    s.payload = i + 1 == n ? last : mss;
    // Replaces the flags instead of adding to them, so callers who want an acknowledgement on the
    // last segment must include it.
    if (i + 1 == n) s.flags = last_flags;
    s.fill = static_cast<uint8_t>(i * 7);
    out.push_back(tcpPacket(s));
    s.seq += static_cast<uint32_t>(s.payload);
  }
  return out;
}

// What the batch holds, each merged packet cut back into segments.
std::vector<Bytes> unmerged(PacketBatch& b) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < b.size(); ++i) {
    const VirtioHeader h = b.header(i);
    const auto packet = b.buffer(i).subspan(PacketBatch::kHeadroom);
    if (h.gso_type == VirtioHeader::kGSONone) {
      out.emplace_back(packet.begin(), packet.end());
      continue;
    }
    // 64 slots are enough for the largest merges in these tests, 50 TCP segments and 64 UDP
    // datagrams.
    Segments segs(64);
    auto n = Segment(h, packet, segs.bufs, segs.sizes, 0);
    // An ASSERT cannot be used in a function that returns a value, so the loop below tests n again
    // before reading it.
    EXPECT_TRUE(n.has_value());
    for (size_t j = 0; n && j < *n; ++j) out.push_back(segs.at(j, 0));
  }
  return out;
}

TEST(PacketBatchTest, MergesAStreamIntoOnePacketTheHostCanCutBack) {
  auto segs = stream(TCPSpec{}, 5, 1208, 700, kTCPAckFlag | kTCPPsh);

  PacketBatch b(true);
  for (const Bytes& p : segs) b.Add(p);
  EXPECT_EQ(b.added(), 5u);
  ASSERT_EQ(b.size(), 1u);
  const VirtioHeader h = b.header(0);
  EXPECT_EQ(h, (VirtioHeader{VirtioHeader::kNeedsCsum, VirtioHeader::kGSOTCPv6, 72, 1208, 40, 16}));

  const auto merged = b.buffer(0).subspan(PacketBatch::kHeadroom);
  // One set of headers and all payloads: 72 + 4832 + 700 = 5604 bytes. A shorter segment may end a
  // merged packet, since the cut yields a short piece just at the end.
  ASSERT_EQ(merged.size(), 72 + 4 * 1208 + 700u);
  EXPECT_EQ(get16(&merged[4]), merged.size() - 40);
  // The push flag of the last segment moves into the shared header, from where Segment gives it
  // back to the last piece alone.
  EXPECT_EQ(merged[53], kTCPAckFlag | kTCPPsh);
  // The checksum field holds the pseudo-header sum that the host completes.
  EXPECT_EQ(get16(&merged[56]), base::ChecksumFold(TCPPseudoHeaderSum(merged, merged.size() - 40)));
  EXPECT_EQ(unmerged(b), segs);

  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.added(), 0u);
  // After Clear the batch is used again: nothing of the earlier stream may remain, so the packet
  // stays alone and gets a default header.
  b.Add(segs[0]);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.header(0), VirtioHeader{});
  EXPECT_EQ(unmerged(b), std::vector<Bytes>{segs[0]});
}

TEST(PacketBatchTest, MergesOnlyWhatContinuesTheStreamExactly) {
  // Three segments of one stream; the case changes the second, the third continues the second
  // with the same fields, and the case says how the batch must group them. Each group is listed
  // as the count of its segments.
  struct Case {
    const char* name;
    std::function<void(TCPSpec&)> second;  // changes to the second segment's fields
    std::vector<size_t> want;
  };
  // A result of {1, 2} means the second segment cannot join the first but opens a group which the
  // third joins. {2, 1} means it joins and closes the group, as push and a short payload do. {1,
  // 1, 1} marks segments that are not merged at all, even with an equal neighbour.
  const Case cases[] = {
      {"all equal", [](TCPSpec&) {}, {3}},
      {"sequence gap", [](TCPSpec& s) { s.seq += 1; }, {1, 2}},
      {"other acknowledgement", [](TCPSpec& s) { s.ack++; }, {1, 2}},
      {"other window", [](TCPSpec& s) { s.window++; }, {1, 2}},
      {"other timestamp", [](TCPSpec& s) { s.options[11]++; }, {1, 2}},
      {"other option length", [](TCPSpec& s) { s.options.resize(8, 1); }, {1, 2}},
      {"other hop limit", [](TCPSpec& s) { s.hop_limit--; }, {1, 2}},
      {"push", [](TCPSpec& s) { s.flags |= kTCPPsh; }, {2, 1}},
      {"short", [](TCPSpec& s) { s.payload = 10; }, {2, 1}},
      {"longer than the first", [](TCPSpec& s) { s.payload = 1300; }, {1, 2}},
      {"no payload", [](TCPSpec& s) { s.payload = 0; }, {1, 1, 1}},
      {"fin", [](TCPSpec& s) { s.flags |= kTCPFin; }, {1, 1, 1}},
      {"syn", [](TCPSpec& s) { s.flags |= kTCPSyn; }, {1, 1, 1}},
      {"rst", [](TCPSpec& s) { s.flags |= kTCPRst; }, {1, 1, 1}},
      {"urgent", [](TCPSpec& s) { s.flags |= kTCPUrg; }, {1, 1, 1}},
      {"no ack flag", [](TCPSpec& s) { s.flags = 0; }, {1, 1, 1}},
      {"ipv4", [](TCPSpec& s) { s.v4 = true; }, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPSpec s;
    s.payload = 1200;
    std::vector<Bytes> segs;
    for (int i = 0; i < 3; ++i) {
      // The change stays in s, so the third segment has it too, and the sequence number advances
      // by the changed payload.
      if (i == 1) c.second(s);
      segs.push_back(tcpPacket(s));
      s.seq += static_cast<uint32_t>(s.payload);
    }
    PacketBatch b(true);
    for (const Bytes& p : segs) b.Add(p);
    std::vector<size_t> got;
    for (size_t i = 0; i < b.size(); ++i) {
      const VirtioHeader h = b.header(i);
      const size_t len = b.buffer(i).size() - PacketBatch::kHeadroom;
      // Recovers the number of segments by rounding up: a short second one gives (1210 + 1199) /
      // 1200 = 2. The 72 is also used where the options shrink to 8 bytes and the headers to 68;
      // the rounding absorbs those 4 bytes, as (2396 + 1199) / 1200 is still 2.
      got.push_back(
          h.gso_type == VirtioHeader::kGSONone ? 1 : (len - 72 + h.gso_size - 1) / h.gso_size);
    }
    EXPECT_EQ(got, c.want);
    // Whatever was merged, cutting it back gives the packets as they came, bit for bit.
    EXPECT_EQ(unmerged(b), segs);
  }
}

TEST(PacketBatchTest, KeepsEachStreamInOrderAcrossInterleavingAndBreaks) {
  TCPSpec a, b;
  b.dport = 22;
  auto sa = stream(a, 4, 1000, 1000);
  auto sb = stream(b, 2, 1000, 1000);
  Bytes ack_only = sa[0];  // a pure acknowledgement of stream a, between its segments
  {
    TCPSpec s = a;
    s.payload = 0;
    // This is the sequence number of sa[2], so the acknowledgement fits the stream exactly and
    // stays alone for its lack of payload, not because of a gap.
    s.seq = a.seq + 2000;
    ack_only = tcpPacket(s);
  }
  Bytes bad = sa[3];
  bad.back() ^= 1;  // a damaged checksum: written alone, for the host to drop

  PacketBatch batch(true);
  for (const Bytes* p : {&sa[0], &sb[0], &sa[1], &sb[1], &ack_only, &sa[2], &bad}) batch.Add(*p);
  EXPECT_EQ(batch.added(), 7u);
  // a0+a1 | b0+b1 | ack | a2 | bad
  ASSERT_EQ(batch.size(), 5u);
  // Groups stand in the order of their first packets. Hence sa[1] moves ahead of sb[0], which
  // changes the order between streams but not within one. The acknowledgement closes the group of
  // stream a; were sa[2] added to that group, it would overtake the acknowledgement.
  const std::vector<Bytes> want = {sa[0], sa[1], sb[0], sb[1], ack_only, sa[2], bad};
  EXPECT_EQ(unmerged(batch), want);
  EXPECT_EQ(batch.header(3), VirtioHeader{});
}

TEST(PacketBatchTest, StopsMergingBelowTheLargestIPv6Packet) {
  TCPSpec s;
  s.options.clear();
  auto segs = stream(s, 60, 1300, 1300);
  PacketBatch b(true);
  for (const Bytes& p : segs) b.Add(p);
  ASSERT_EQ(b.size(), 2u);
  // The IPv6 payload length is a 16-bit field: 20 + 50 * 1300 = 65020 fits, while a 51st segment
  // would make it 66320. The other ten go into the second packet.
  EXPECT_EQ(b.buffer(0).size() - PacketBatch::kHeadroom, 60 + 50 * 1300u);
  EXPECT_EQ(unmerged(b), segs);
}

TEST(PacketBatchTest, MergesUDPDatagramsOfOneFlowOfEqualLength) {
  // Three datagrams of one flow; the case changes the second, the third has the second's
  // fields, and the case says how the batch must group them.
  struct Case {
    const char* name;
    std::function<void(UDPSpec&)> second;
    std::vector<size_t> want;
    std::function<void(Bytes&)> damage = [](Bytes&) {};  // applied to the second datagram
  };
  // In the last three cases the third datagram is undamaged and has the fields of the first, yet
  // it must not join it: that would put it ahead of the damaged one between them and break the
  // order of the flow.
  const Case cases[] = {
      {"all equal", [](UDPSpec&) {}, {3}},
      {"other port", [](UDPSpec& s) { s.sport++; }, {1, 2}},
      {"other hop limit", [](UDPSpec& s) { s.hop_limit--; }, {1, 2}},
      {"other flow label", [](UDPSpec& s) { s.flow++; }, {1, 2}},
      {"short", [](UDPSpec& s) { s.payload = 10; }, {2, 1}},
      {"longer than the first", [](UDPSpec& s) { s.payload = 65; }, {1, 2}},
      {"no payload", [](UDPSpec& s) { s.payload = 0; }, {1, 1, 1}},
      {"ipv4", [](UDPSpec& s) { s.v4 = true; }, {1, 1, 1}},
      {"bad checksum", [](UDPSpec&) {}, {1, 1, 1}, [](Bytes& p) { p.back() ^= 1; }},
      {"no checksum", [](UDPSpec&) {}, {1, 1, 1}, [](Bytes& p) { p[46] = p[47] = 0; }},
      {"udp length disagrees", [](UDPSpec&) {}, {1, 1, 1}, [](Bytes& p) { p[45]--; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDPSpec s;
    std::vector<Bytes> dgrams;
    for (int i = 0; i < 3; ++i) {
      if (i == 1) c.second(s);
      s.fill = static_cast<uint8_t>(i * 11);
      dgrams.push_back(udpPacket(s));
      // Applied to the finished packet, so the checksum is not computed again to match the damage.
      if (i == 1) c.damage(dgrams.back());
    }
    PacketBatch b(true, true);
    for (const Bytes& p : dgrams) b.Add(p);
    std::vector<size_t> got;
    for (size_t i = 0; i < b.size(); ++i) {
      const VirtioHeader h = b.header(i);
      const size_t len = b.buffer(i).size() - PacketBatch::kHeadroom;
      // The headers take 40 + 8 = 48 bytes. With a short second datagram the count is (74 + 63) /
      // 64 = 2.
      got.push_back(
          h.gso_type == VirtioHeader::kGSONone ? 1 : (len - 48 + h.gso_size - 1) / h.gso_size);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(unmerged(b), dgrams);
  }

  // A merged packet holds at most kMaxUDPSegments datagrams; with UDP merging off, none merge.
  std::vector<Bytes> run;
  for (size_t i = 0; i < PacketBatch::kMaxUDPSegments + 6; ++i) {
    UDPSpec s;
    s.fill = static_cast<uint8_t>(i);
    run.push_back(udpPacket(s));
  }
  PacketBatch b(true, true);
  for (const Bytes& p : run) b.Add(p);
  ASSERT_EQ(b.size(), 2u);
  const VirtioHeader h = b.header(0);
  EXPECT_EQ(h, (VirtioHeader{VirtioHeader::kNeedsCsum, VirtioHeader::kGSOUDP, 48, 64, 40, 6}));
  const auto merged = b.buffer(0).subspan(PacketBatch::kHeadroom);
  EXPECT_EQ(merged.size(), 48 + 64 * 64u);
  EXPECT_EQ(get16(&merged[4]), merged.size() - 40);
  // Both length fields describe the merged packet, not one datagram: 8 + 64 * 64 = 4104 bytes.
  EXPECT_EQ(get16(&merged[44]), merged.size() - 40);
  // The checksum field holds the pseudo-header sum that the host completes.
  EXPECT_EQ(get16(&merged[46]), base::ChecksumFold(PseudoHeaderSum(merged, 17, merged.size() - 40)));
  EXPECT_EQ(unmerged(b), run);
  // TCP merging stays on here, which shows that the second argument alone governs datagrams.
  PacketBatch off(true, false);
  for (const Bytes& p : run) off.Add(p);
  EXPECT_EQ(off.size(), run.size());
}

TEST(PacketBatchTest, WithoutMergingEveryPacketStaysAlone) {
  auto segs = stream(TCPSpec{}, 3, 1000, 1000);
  PacketBatch b(false);
  for (const Bytes& p : segs) b.Add(p);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(unmerged(b), segs);
}

// A device that records what is written, taking merged packets when told to.
class RecordingDevice : public Device {
 public:
  // The header tells the two paths apart: Write stores a default one, WriteMerged the one it was
  // given.
  struct Written {
    VirtioHeader h;
    Bytes packet;
  };
  RecordingDevice(std::vector<Written>* w, bool merged, bool udp = false)
      : w_(w), merged_(merged), udp_(udp) {}
  size_t BatchSize() const override { return 1; }
  base::Result<size_t> Read(std::span<Bytes>, std::span<size_t>, size_t) override {
    // Nothing is read in these tests, so any Read reports a closed device.
    return base::Fail(kClosed);
  }
  base::Status Write(std::span<uint8_t> buf, size_t offset) override {
    // Copies the bytes from the offset on, so the records hold bare packets and stay valid once
    // the batch reuses its buffers.
    w_->push_back(
        {VirtioHeader{}, Bytes(buf.begin() + static_cast<std::ptrdiff_t>(offset), buf.end())});
    return {};
  }
  bool AcceptsMerged() const override { return merged_; }
  bool AcceptsMergedUDP() const override { return udp_; }
  base::Status WriteMerged(std::span<uint8_t> buf, size_t offset, const VirtioHeader& h) override {
    w_->push_back(Written{h, Bytes(buf.begin() + static_cast<std::ptrdiff_t>(offset), buf.end())});
    return {};
  }
  base::Result<std::string> Name() override { return std::string("rec0"); }
  base::Status Close() override { return {}; }

 private:
  // Not owned. The device is handed over to the interface, so the test keeps the vector itself and
  // declares it first, which makes it outlive the device.
  std::vector<Written>* w_;
  bool merged_;
  bool udp_;
};

TEST(IfaceWriteBatchTest, MergedPacketsGoWholeOnlyToADeviceThatTakesThem) {
  const auto segs = stream(TCPSpec{}, 3, 1000, 400);
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    std::vector<RecordingDevice::Written> writes;
    auto ifc = NewIface(std::make_unique<RecordingDevice>(&writes, takes), "rec0", 1380);
    EXPECT_EQ(ifc->MergesTCP(), takes);
    PacketBatch b(true);  // merged even for the device that cannot take it: cut back on write
    for (const Bytes& p : segs) b.Add(p);
    // Eight bytes, less than an IPv6 header: such a packet has to pass through the batch and the
    // write unchanged, behind the merged one.
    const Bytes ping = testing::Hex("60 00 00 00 00 00 3a 40");
    b.Add(ping);
    ASSERT_TRUE(ifc->WriteBatch(b).has_value());
    // WriteBatch leaves the batch empty on both paths, ready for the next round of Add.
    EXPECT_TRUE(b.empty());
    if (takes) {
      ASSERT_EQ(writes.size(), 2u);
      EXPECT_EQ(writes[0].h.gso_type, VirtioHeader::kGSOTCPv6);
      EXPECT_EQ(writes[0].packet.size(), 72 + 2 * 1000 + 400u);
      EXPECT_EQ(writes[1].h, VirtioHeader{});
      EXPECT_EQ(writes[1].packet, ping);
    } else {
      // The three segments are written one by one with their original bytes, and the short packet
      // keeps its place after them.
      ASSERT_EQ(writes.size(), 4u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(writes[i].packet, segs[i]);
      EXPECT_EQ(writes[3].packet, ping);
    }
  }
}

TEST(IfaceWriteBatchTest, MergedDatagramsGoWholeOnlyToADeviceThatTakesThem) {
  std::vector<Bytes> dgrams;
  for (int i = 0; i < 3; ++i) {
    UDPSpec s;
    s.fill = static_cast<uint8_t>(i);
    dgrams.push_back(udpPacket(s));
  }
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    std::vector<RecordingDevice::Written> writes;
    // The device accepts merged TCP in both rounds, so the outcome depends on its answer for UDP
    // alone.
    auto ifc = NewIface(std::make_unique<RecordingDevice>(&writes, true, takes), "rec0", 1380);
    EXPECT_EQ(ifc->MergesUDP(), takes);
    PacketBatch b(true, true);
    for (const Bytes& p : dgrams) b.Add(p);
    ASSERT_TRUE(ifc->WriteBatch(b).has_value());
    if (takes) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].h.gso_type, VirtioHeader::kGSOUDP);
    } else {
      ASSERT_EQ(writes.size(), 3u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(writes[i].packet, dgrams[i]);
    }
  }
}

}  // namespace
}  // namespace veln::tunif
