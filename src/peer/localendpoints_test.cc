/*
 * Checks which endpoints count as private or as advertisable, how interface addresses are filtered
 * into endpoints, and, on Linux, how netlink dump replies are parsed. Small helpers turn address
 * literals into the values under test. The netlink tests build messages byte by byte in the
 * kernel's layout, so truncated, foreign and failing replies can be tried without a socket. One
 * last test asks the running kernel for its real addresses.
 */
#include "peer/localendpoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#endif

namespace veln::peer {
namespace {

// Dereferences the parse result unchecked, so text must be a valid literal address and port.
base::AddrPort EP(const char* text) { return *base::AddrPort::Parse(text); }

InterfaceAddr Iface(const char* addr, int prefix) {
  base::IPAddr a = *base::IPAddr::Parse(addr);
  InterfaceAddr ia;
  ia.prefix = prefix;
  if (a.Is4()) {
    auto b = a.As4();
    ia.ip.assign(b.begin(), b.end());
  } else {
    auto b = a.As16();
    ia.ip.assign(b.begin(), b.end());
  }
  return ia;
}

TEST(LocalEndpointsTest, Scopes) {
  struct Case {
    const char* ep;
    bool is_private;   // isPrivateEndpoint
    bool local;        // isLocalCandidate of its address
  } cases[] = {
      {"10.1.2.3:7000", true, true},
      {"172.16.0.1:7000", true, true},
      {"172.31.255.255:7000", true, true},
      {"172.32.0.1:7000", false, false},
      {"192.168.1.20:7000", true, true},
      {"127.0.0.1:7000", true, false},  // loopback: private scope, never advertised
      {"[::1]:7000", true, false},
      {"[fc00::1]:7000", true, true},
      {"[fd12::1]:7000", true, false},  // the overlay's own range
      {"[::ffff:10.0.0.1]:7000", true, true},
      {"[::ffff:198.51.100.1]:7000", false, false},
      {"198.51.100.10:7000", false, false},
      {"100.64.0.1:7000", false, false},
      {"[2001:db8::1]:7000", false, false},
      {"169.254.1.1:7000", false, false},
      {"[fe80::1]:7000", false, false},
      {"224.0.0.1:7000", false, false},
      {"0.0.0.0:7000", false, false},
      {"[::]:7000", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ep);
    EXPECT_EQ(isPrivateEndpoint(EP(c.ep)), c.is_private);
    EXPECT_EQ(isLocalCandidate(EP(c.ep).addr()), c.local);
  }
  // Default-constructed values hold no address and must fail both predicates.
  EXPECT_FALSE(isPrivateEndpoint(base::AddrPort()));
  EXPECT_FALSE(isLocalCandidate(base::IPAddr()));
}

TEST(LocalEndpointsTest, FilterKeepsPrivateLANAddressesInOrderUpToFour) {
  const std::vector<InterfaceAddr> addrs = {
      Iface("10.0.0.2", 8),     Iface("fd12::1", 64),     Iface("100.64.0.1", 10),
      Iface("192.168.0.2", 24), Iface("172.16.0.2", 12),  Iface("10.1.0.2", 16),
      Iface("192.168.5.5", 24),
  };
  EXPECT_EQ(filterLocalEndpoints(addrs, 7000),
            (std::vector<base::AddrPort>{EP("10.0.0.2:7000"), EP("192.168.0.2:7000"),
                                         EP("172.16.0.2:7000"), EP("10.1.0.2:7000")}));
}

TEST(LocalEndpointsTest, FilterSkipsEntriesWithoutPrefixOrOfOddLength) {
  // This address would pass with its prefix of 8, so only the -1 can cause its rejection.
  InterfaceAddr no_prefix = Iface("10.0.0.1", 8);
  no_prefix.prefix = -1;
  InterfaceAddr odd;
  odd.ip = {10, 0, 0, 1, 2};
  odd.prefix = 8;
  InterfaceAddr empty;
  // Prefix 0 is not negative, so the missing address bytes have to rule this entry out.
  empty.prefix = 0;
  const std::vector<InterfaceAddr> addrs = {no_prefix, odd, empty, Iface("127.0.0.1", 8),
                                            Iface("::ffff:192.168.9.9", 120),
                                            Iface("fc00::5", 64)};
  // The mapped address comes out as plain IPv4.
  EXPECT_EQ(filterLocalEndpoints(addrs, 51820),
            (std::vector<base::AddrPort>{EP("192.168.9.9:51820"), EP("[fc00::5]:51820")}));
  EXPECT_TRUE(filterLocalEndpoints({}, 51820).empty());
}

#ifdef __linux__

// Appends one netlink message: header, fixed part, then (type, payload) attributes.
template <typename Fixed>
void AppendMsg(std::vector<uint8_t>& buf, uint16_t type, const Fixed& fixed,
               const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs) {
  // Zero-filled and rounded up to netlink's 4-byte alignment, so the first attribute starts where
  // the parser looks for it.
  std::vector<uint8_t> body(NLMSG_ALIGN(sizeof(Fixed)));
  std::memcpy(body.data(), &fixed, sizeof fixed);
  for (const auto& [t, payload] : attrs) {
    // The length field counts the attribute header and payload without padding, while RTA_SPACE
    // below includes it. A 6-byte payload gives a length of 10 in 12 bytes of space.
    rtattr ra{static_cast<unsigned short>(RTA_LENGTH(payload.size())), t};
    // Kept as an offset, since the resize may move the buffer and invalidate pointers into it.
    const size_t at = body.size();
    body.resize(at + RTA_SPACE(payload.size()));
    std::memcpy(body.data() + at, &ra, sizeof ra);
    std::memcpy(body.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
  }
  nlmsghdr h{};
  // For one IPv4 address this is 16 (header) + 8 (ifaddrmsg) + 8 (attribute) = 32.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  const size_t at = buf.size();
  // Messages are appended, so one buffer can hold several, each starting at the aligned offset the
  // parser steps to.
  buf.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(buf.data() + at, &h, sizeof h);
  std::memcpy(buf.data() + at + NLMSG_HDRLEN, body.data(), body.size());
}

ifaddrmsg Ifa(uint8_t family, uint8_t prefix) {
  ifaddrmsg m{};
  m.ifa_family = family;
  m.ifa_prefixlen = prefix;
  return m;
}

TEST(NetlinkAddrsTest, ReadsAddressesInOrderAndStopsAtDone) {
  std::vector<uint8_t> buf;
  // A point-to-point IPv4 address: IFA_LOCAL is ours, IFA_ADDRESS the far end.
  AppendMsg(buf, RTM_NEWADDR, Ifa(AF_INET, 32),
            {{IFA_ADDRESS, {10, 9, 9, 9}}, {IFA_LOCAL, {10, 0, 0, 7}}});
  AppendMsg(buf, RTM_NEWADDR, Ifa(AF_INET6, 64),
            {{IFA_ADDRESS, {0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  // The body would parse as an address, so only the message type keeps it out.
  AppendMsg(buf, RTM_NEWLINK, Ifa(AF_INET, 8), {{IFA_ADDRESS, {1, 2, 3, 4}}});  // not an address
  // Right message type, but parseAddrMessage rejects a family other than IPv4 and IPv6.
  AppendMsg(buf, RTM_NEWADDR, Ifa(AF_PACKET, 0), {{IFA_ADDRESS, {1, 2, 3, 4, 5, 6}}});
  AppendMsg(buf, RTM_NEWADDR, Ifa(AF_INET, 24), {});  // no address attribute
  std::vector<InterfaceAddr> out;
  base::Result<bool> done = parseNetlinkAddrs(buf, out);
  ASSERT_TRUE(done);
  // False without an error means that no NLMSG_DONE was seen, and interfaceAddrs then receives
  // again.
  EXPECT_FALSE(*done);  // more buffers follow
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ip, (std::vector<uint8_t>{10, 0, 0, 7}));
  EXPECT_EQ(out[0].prefix, 32);
  EXPECT_EQ(out[1].ip.size(), 16u);
  EXPECT_EQ(out[1].prefix, 64);

  std::vector<uint8_t> last;
  AppendMsg(last, NLMSG_DONE, int32_t{0}, {});
  AppendMsg(last, RTM_NEWADDR, Ifa(AF_INET, 8), {{IFA_ADDRESS, {10, 1, 1, 1}}});  // after the end
  // Passes the same out again, as interfaceAddrs does for each datagram. The size stays 2 because
  // the walk returns at NLMSG_DONE, before the address behind it.
  done = parseNetlinkAddrs(last, out);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(out.size(), 2u);
}

TEST(NetlinkAddrsTest, TruncatedAndBrokenMessagesEndTheWalkWithoutReadingPastTheBuffer) {
  std::vector<uint8_t> buf;
  AppendMsg(buf, RTM_NEWADDR, Ifa(AF_INET, 8), {{IFA_ADDRESS, {10, 1, 1, 1}}});
  // Tries every cut of the 32-byte message. Below 16 bytes no header fits and the loop never
  // starts; from 16 to 31 the header's length of 32 exceeds what is left and the walk breaks.
  // Either way the result is false, not an error.
  for (size_t n = 0; n < buf.size(); n++) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<InterfaceAddr> out;
    base::Result<bool> done = parseNetlinkAddrs(cut, out);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_TRUE(out.empty());
  }
  // An attribute whose length runs past its message is ignored with the rest of the message.
  std::vector<uint8_t> bad = buf;
  rtattr ra;
  // Offset 24: the 16-byte message header plus the 8-byte ifaddrmsg, where the only attribute
  // begins.
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg));
  std::memcpy(&ra, bad.data() + at, sizeof ra);
  // Only 8 bytes remain in the message from here, so 200 makes the attribute walk stop before any
  // payload is taken.
  ra.rta_len = 200;
  std::memcpy(bad.data() + at, &ra, sizeof ra);
  std::vector<InterfaceAddr> out;
  ASSERT_TRUE(parseNetlinkAddrs(bad, out));
  EXPECT_TRUE(out.empty());
}

TEST(NetlinkAddrsTest, AnErrorReplyIsAnError) {
  std::vector<uint8_t> buf;
  nlmsgerr e{};
  // The kernel reports failures as negative errno values. The parser negates this one back to
  // EPERM, which yields the text expected below.
  e.error = -EPERM;
  AppendMsg(buf, NLMSG_ERROR, e, {});
  std::vector<InterfaceAddr> out;
  base::Result<bool> done = parseNetlinkAddrs(buf, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "netlink: dump addresses: operation not permitted");
}

// Runs the whole exchange with the kernel. Addresses differ between hosts, so only their shape is
// checked: 4 or 16 bytes, with a prefix of at most 32 or 128 bits. An empty list passes too.
TEST(NetlinkAddrsTest, TheHostsAddressesCanBeRead) {
  base::Result<std::vector<InterfaceAddr>> addrs = interfaceAddrs();
  ASSERT_TRUE(addrs) << addrs.error().text();
  for (const InterfaceAddr& a : *addrs) {
    EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16);
    EXPECT_GE(a.prefix, 0);
    EXPECT_LE(a.prefix, static_cast<int>(a.ip.size() * 8));
  }
}

#endif  // __linux__

}  // namespace
}  // namespace veln::peer
