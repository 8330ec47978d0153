/*
 * Checks the packet routines against packets assembled by the helpers of peer/testpackets.h, with
 * expected offsets and sizes written out as numbers. The walk is tested first, then the decisions
 * and replies that build on it. Replies from buildPacketTooBig are checked field by field and also
 * by ChecksumVerifies, so an error in icmpv6Checksum cannot confirm itself.
 */
#include "peer/ipv6.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "peer/testpackets.h"

namespace veln::peer {
namespace {

using testing::Addr;
using testing::ICMPv6Payload;
using testing::IPv6Packet;
using testing::L4Payload;
using testing::WithExtensions;

// The two addresses must differ, or the swapped addresses of a reply and the negative cases of
// InnerAddressTest would prove nothing.
const IPv6Bytes kSrc = Addr(0xfd, 1);
const IPv6Bytes kDst = Addr(0xfd, 2);

// Verifies an ICMPv6 checksum the way a receiving host does (RFC 1071): the 32-bit sum of the
// pseudo-header and the whole message, checksum included, folds to 0xffff. Written
// independently of icmpv6Checksum: it sums a concatenated buffer in 32-bit steps.
bool ChecksumVerifies(const std::vector<uint8_t>& pkt) {
  std::vector<uint8_t> buf(pkt.begin() + 8, pkt.begin() + 40);  // source, destination
  uint32_t len = static_cast<uint32_t>(pkt.size() - 40);
  // Appends the length as four bytes, highest first, as the pseudo-header has it.
  for (int i = 3; i >= 0; i--) buf.push_back(static_cast<uint8_t>(len >> (8 * i)));
  buf.insert(buf.end(), {0, 0, 0, 58});
  buf.insert(buf.end(), pkt.begin() + 40, pkt.end());
  while (buf.size() % 4 != 0) buf.push_back(0);
  // Adding 32-bit words and folding later gives the same result as adding 16-bit words, because a
  // carry out of 16 bits is worth one in one's-complement arithmetic. The 64-bit sum leaves ample
  // room for the carries.
  uint64_t sum = 0;
  for (size_t i = 0; i < buf.size(); i += 4) {
    sum += uint64_t{buf[i]} << 24 | uint64_t{buf[i + 1]} << 16 | uint64_t{buf[i + 2]} << 8 |
           buf[i + 3];
  }
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  return sum == 0xffff;
}

TEST(WalkIPv6HeadersTest, FindsUpperLayerBehindUpToSevenExtensionHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> kinds;
    bool ok;
    size_t offset;
  };
  // Each extension header here takes 8 bytes, so the offset is 40 plus 8 for each one: seven of
  // them give 96.
  const Case cases[] = {
      {"none", {}, true, 40},
      {"hop-by-hop and destination options", {0, 60}, true, 56},
      {"routing", {43}, true, 48},
      {"seven", {0, 60, 43, 60, 60, 60, 60}, true, 96},
      {"eight", {0, 60, 43, 60, 60, 60, 60, 60}, false, 0},
  };
  auto l4 = L4Payload(1000, 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain's first type goes into the IPv6 header and its bytes become the payload, so the
    // walk starts at the first extension header.
    auto chain = WithExtensions(c.kinds, kProtoUDP, l4);
    auto p = IPv6Packet(kSrc, kDst, chain.first, chain.bytes);
    auto ul = walkIPv6Headers(p);
    ASSERT_EQ(ul.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(parseL4(p).has_value());
      continue;
    }
    EXPECT_EQ(ul->proto, kProtoUDP);
    EXPECT_EQ(ul->offset, c.offset);
    auto ports = parseL4(p);
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(ports->proto, kProtoUDP);
    EXPECT_EQ(ports->src_port, 1000);
    EXPECT_EQ(ports->dst_port, 2000);
  }
}

TEST(WalkIPv6HeadersTest, RefusesTruncatedPackets) {
  auto ok = IPv6Packet(kSrc, kDst, kProtoTCP, L4Payload(1, 2));
  EXPECT_FALSE(walkIPv6Headers(std::span(ok).first(39)).has_value());
  // Four bytes of ports are needed.
  EXPECT_TRUE(parseL4(std::span(ok).first(44)).has_value());
  // The ports occupy bytes 40 to 43, so 44 bytes are enough and 43 cut the destination port in
  // half.
  EXPECT_FALSE(parseL4(std::span(ok).first(43)).has_value());

  // An extension header whose length runs past the end.
  std::vector<uint8_t> ext = {kProtoUDP, 4, 0, 0, 0, 0, 0, 0};
  // Length byte 4 claims (4 + 1) * 8 = 40 bytes where 8 are present, so the walk would land at
  // offset 80 of a 48-byte packet.
  auto p = IPv6Packet(kSrc, kDst, kProtoHopByHop, ext);
  EXPECT_FALSE(walkIPv6Headers(p).has_value());
  // One with only its first byte present.
  auto q = IPv6Packet(kSrc, kDst, kProtoHopByHop, std::vector<uint8_t>{kProtoUDP});
  // The packet has 41 bytes and the walk needs bytes 40 and 41 to read the type and length.
  EXPECT_FALSE(walkIPv6Headers(q).has_value());
}

TEST(WalkIPv6HeadersTest, FragmentHeaderEndsTheWalk) {
  std::vector<uint8_t> kinds = {0};
  auto chain = WithExtensions(kinds, kProtoFragment, L4Payload(1, 2));
  auto p = IPv6Packet(kSrc, kDst, chain.first, chain.bytes);
  auto ul = walkIPv6Headers(p);
  ASSERT_TRUE(ul.has_value());
  EXPECT_EQ(ul->proto, kProtoFragment);
  EXPECT_EQ(ul->offset, 48u);
  // The bytes behind the fragment type look like ports, but parseL4 must not read them as such,
  // since the walk reports neither TCP nor UDP.
  EXPECT_FALSE(parseL4(p).has_value());
}

TEST(IsICMPv6ErrorTest, AllowsRepliesOnlyAboutTransportAndInformationalPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool want;
  };
  std::vector<uint8_t> eight = {0, 60, 43, 60, 60, 60, 60, 60};
  // This chain ends in TCP, which alone would give false; the expected true therefore comes from
  // the failed walk. Types 128 and 2 in the table lie on the two sides of the error boundary at
  // 128.
  auto long_chain = WithExtensions(eight, kProtoTCP, L4Payload(1, 2));
  const Case cases[] = {
      {"tcp", IPv6Packet(kSrc, kDst, kProtoTCP, L4Payload(1, 2)), false},
      {"udp", IPv6Packet(kSrc, kDst, kProtoUDP, L4Payload(1, 2)), false},
      {"echo request", IPv6Packet(kSrc, kDst, kProtoICMPv6, ICMPv6Payload(128)), false},
      {"echo reply", IPv6Packet(kSrc, kDst, kProtoICMPv6, ICMPv6Payload(129)), false},
      {"destination unreachable", IPv6Packet(kSrc, kDst, kProtoICMPv6, ICMPv6Payload(1)), true},
      {"packet too big", IPv6Packet(kSrc, kDst, kProtoICMPv6, ICMPv6Payload(2)), true},
      {"icmpv6 without type", IPv6Packet(kSrc, kDst, kProtoICMPv6, {}), true},
      {"other protocol", IPv6Packet(kSrc, kDst, 47, L4Payload(1, 2)), true},
      {"fragment", IPv6Packet(kSrc, kDst, kProtoFragment, L4Payload(1, 2)), true},
      {"unwalkable", IPv6Packet(kSrc, kDst, long_chain.first, long_chain.bytes), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isICMPv6Error(c.packet), c.want);
  }
}

TEST(PacketTooBigTest, QuotesAsMuchAsFitsAndVerifies) {
  struct Case {
    const char* name;
    size_t payload;  // bytes after the IPv6 header
    size_t quoted;
  };
  // With the 40-byte header, 1241 makes a packet one byte over the MTU, quoted up to 1280 - 48 =
  // 1232. The odd length leaves a single last byte for the checksum to handle.
  const Case cases[] = {
      {"1281-byte packet", 1241, 1232},
      {"2000-byte packet", 1960, 1232},
      {"small packet quoted whole", 60, 100},
      {"odd length", 61, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument leaves out the first 8 bytes of the payload, so the whole payload has
    // c.payload bytes.
    auto payload = L4Payload(40000, 443, c.payload - 8);
    // A varying pattern lets the later comparison notice a quote that is shifted or left unfilled.
    for (size_t i = 8; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
    auto p = IPv6Packet(kSrc, kDst, kProtoTCP, payload);
    auto r = buildPacketTooBig(p, 1280);
    ASSERT_EQ(r.size(), 48 + c.quoted);
    EXPECT_LE(r.size(), 1280u);
    EXPECT_EQ(r[0], 0x60);
    EXPECT_EQ(r[4] << 8 | r[5], static_cast<int>(8 + c.quoted));
    EXPECT_EQ(r[6], 58);
    EXPECT_EQ(r[7], 64);
    EXPECT_EQ(std::memcmp(&r[8], kDst.data(), 16), 0) << "source is the packet's destination";
    EXPECT_EQ(std::memcmp(&r[24], kSrc.data(), 16), 0) << "destination is the packet's source";
    EXPECT_EQ(r[40], 2);
    EXPECT_EQ(r[41], 0);
    EXPECT_EQ((r[44] << 24 | r[45] << 16 | r[46] << 8 | r[47]), 1280);
    EXPECT_EQ(std::memcmp(&r[48], p.data(), c.quoted), 0);
    EXPECT_TRUE(ChecksumVerifies(r));
    // Recomputing over the finished reply gives the stored value, because the checksum field is
    // left out of the sum.
    EXPECT_EQ(icmpv6Checksum(r), r[42] << 8 | r[43]);
    // The reply is itself an ICMPv6 error: nothing may answer it.
    EXPECT_TRUE(isICMPv6Error(r));
  }
}

TEST(PacketTooBigTest, ChecksumBreaksWhenAnyByteChanges) {
  auto p = IPv6Packet(kSrc, kDst, kProtoUDP, L4Payload(1, 2, 100));
  auto r = buildPacketTooBig(p, 1280);
  // The bytes lie in the source, the destination, the type, the MTU field and the end of the
  // quote. Flipping one bit changes the sum by a power of two, which is never a multiple of 65535,
  // so the check must fail.
  for (size_t i : {size_t{8}, size_t{30}, size_t{40}, size_t{44}, r.size() - 1}) {
    auto bad = r;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ChecksumVerifies(bad)) << "byte " << i;
  }
}

TEST(InnerAddressTest, ChecksLengthVersionAndAddress) {
  auto p = IPv6Packet(kSrc, kDst, kProtoUDP, L4Payload(1, 2));
  EXPECT_TRUE(validInnerSource(p, kSrc));
  EXPECT_FALSE(validInnerSource(p, kDst));
  EXPECT_TRUE(validInnerDest(p, kDst));
  EXPECT_FALSE(validInnerDest(p, kSrc));
  EXPECT_TRUE(validInnerSource(std::span(p).first(40), kSrc));
  // The source address ends at byte 23, yet 39 bytes are refused: a whole header is required.
  EXPECT_FALSE(validInnerSource(std::span(p).first(39), kSrc));
  auto v4 = p;
  // Only the version nibble matters here, as the address bytes still match.
  v4[0] = 0x45;
  EXPECT_FALSE(validInnerSource(v4, kSrc));
  EXPECT_FALSE(validInnerDest(v4, kDst));
  EXPECT_EQ(innerDest(p), kDst);
}

}  // namespace
}  // namespace veln::peer
