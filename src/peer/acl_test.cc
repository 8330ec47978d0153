/*
 * Checks allowInner against a table of built packets, each paired with a service set and the
 * expected verdict. The packets differ from an admitted one in a single respect where possible,
 * such as protocol, port or length, so a failure points at one rule.
 */
#include "peer/acl.h"

#include <gtest/gtest.h>

#include "peer/testpackets.h"

namespace veln::peer {
namespace {

using testing::Addr;
using testing::ICMPv6Payload;
using testing::IPv6Packet;
using testing::L4Payload;
using testing::WithExtensions;

TEST(AllowInnerTest, AdmitsDeclaredServicesAndListedICMPv6Types) {
  const IPv6Bytes src = Addr(0xfd, 1), dst = Addr(0xfd, 2);
  const ServiceSet ssh = {{kProtoTCP, 22}};
  // The ICMPv6 cases use this empty set, showing that the listed types need no declaration.
  const ServiceSet none;
  // Next-header numbers 0 and 60 are hop-by-hop and destination options; both must be walked to
  // reach the TCP ports.
  std::vector<uint8_t> hop = {0, 60};
  auto behind_ext = WithExtensions(hop, kProtoTCP, L4Payload(5000, 22));
  std::vector<uint8_t> frag_kinds = {kProtoFragment};
  auto behind_frag = WithExtensions(frag_kinds, kProtoTCP, L4Payload(5000, 22));
  auto short_tcp = IPv6Packet(src, dst, kProtoTCP, L4Payload(5000, 22));
  // The 40-byte IPv6 header plus 3 bytes: the destination port would end at byte 44, so its second
  // half is missing.
  short_tcp.resize(43);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    // A pointer lets the cases share the two sets above, which outlive the table.
    const ServiceSet* services;
    bool want;
  };
  const Case cases[] = {
      {"tcp 22 undeclared", IPv6Packet(src, dst, kProtoTCP, L4Payload(5000, 22)), &none, false},
      {"tcp 22 declared", IPv6Packet(src, dst, kProtoTCP, L4Payload(5000, 22)), &ssh, true},
      {"udp 22 with tcp 22 declared", IPv6Packet(src, dst, kProtoUDP, L4Payload(5000, 22)), &ssh,
       false},
      {"tcp 23", IPv6Packet(src, dst, kProtoTCP, L4Payload(5000, 23)), &ssh, false},
      {"tcp behind extension headers", IPv6Packet(src, dst, behind_ext.first, behind_ext.bytes),
       &ssh, true},
      {"tcp behind a fragment header", IPv6Packet(src, dst, behind_frag.first, behind_frag.bytes),
       &ssh, false},
      {"tcp header cut short", short_tcp, &ssh, false},
      {"echo request", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(128)), &none, true},
      {"echo reply", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(129)), &none, true},
      {"destination unreachable", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(1)), &none,
       true},
      {"packet too big", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(2)), &none, true},
      {"time exceeded", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(3)), &none, true},
      {"parameter problem", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(4)), &none, true},
      {"router solicitation", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(133)), &none, false},
      {"neighbour solicitation", IPv6Packet(src, dst, kProtoICMPv6, ICMPv6Payload(135)), &none,
       false},
      {"icmpv6 without type", IPv6Packet(src, dst, kProtoICMPv6, {}), &none, false},
      {"other protocol", IPv6Packet(src, dst, 47, L4Payload(5000, 22)), &ssh, false},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowInner(c.packet, *c.services), c.want);
  }
}

}  // namespace
}  // namespace veln::peer
