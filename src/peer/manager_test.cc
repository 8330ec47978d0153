#include "peer/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/bytes.h"
#include "peer/testpackets.h"
#include "status/status.h"
#include "testing/fake_clock.h"
#include "testing/manager_harness.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::ManagerHarness;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;
using testing::Addr;
using testing::ICMPv6Payload;
using testing::IPv6Packet;
using testing::L4Payload;
using testing::WithExtensions;

std::vector<uint8_t> Echo(const ManagerHarness::Node& from, const ManagerHarness::Node& to,
                          uint8_t type = 128, size_t extra = 8) {
  return IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, ICMPv6Payload(type, extra));
}

std::vector<uint8_t> Transport(const ManagerHarness::Node& from, const ManagerHarness::Node& to,
                               uint8_t proto, uint16_t src_port, uint16_t dst_port,
                               size_t extra = 0) {
  return IPv6Packet(from.overlay, to.overlay, proto, L4Payload(src_port, dst_port, extra));
}

// A data frame with the given receiver index and a ciphertext no one can open.
std::vector<uint8_t> BogusDataFrame(uint32_t receiver_index) {
  std::vector<uint8_t> f(wire::kDataHeaderSize + 32, 0xab);
  wire::PutDataHeader(f, receiver_index, 0);
  return f;
}

size_t CountType(const std::vector<Packet>& sent, size_t from, uint8_t type) {
  return std::count_if(sent.begin(), sent.end(),
                       [&](const Packet& p) { return p.from == from && p.type() == type; });
}

bool Contains(const std::vector<std::vector<uint8_t>>& list, const std::vector<uint8_t>& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

TEST(ManagerTest, HandshakeOnFirstPacketThenTrafficBothWays) {
  ManagerHarness h({"alpha", "beta"});
  auto& a = h.node(0);
  auto& b = h.node(1);

  // Without a session the packet is dropped and one handshake starts; a second packet before
  // it completes is dropped too but starts no other.
  auto ping = Echo(a, b);
  h.mgr(0).HandleTUN(ping);
  h.mgr(0).HandleTUN(ping);
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_drops, 2u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).state, "handshaking");
  auto queued = h.Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type(), wire::kTypeHandshakeInit);
  EXPECT_EQ(queued[0].bytes.size(), 132u);  // 116 bytes and mac1
  EXPECT_EQ(queued[0].to_addr, b.addr);

  h.Pump();
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.CountLogs(0, {"INFO session established", "peer=beta", "path=direct",
                            "endpoint=192.0.2.2:51820"}),
            1u);
  EXPECT_EQ(h.CountLogs(1, {"INFO session established", "peer=alpha", "path=direct",
                            "endpoint=192.0.2.1:51820"}),
            1u);

  h.mgr(0).HandleTUN(ping);
  h.Pump();
  ASSERT_EQ(h.Delivered(1).size(), 1u);
  EXPECT_EQ(h.Delivered(1)[0], ping);

  auto pong = Echo(b, a, 129, 100);
  h.mgr(1).HandleTUN(pong);
  h.Pump();
  ASSERT_EQ(h.Delivered(0).size(), 1u);
  EXPECT_EQ(h.Delivered(0)[0], pong);

  auto ab = h.PeerStatusOf(0, 1);
  EXPECT_EQ(ab.tx_pkts, 1u);
  EXPECT_EQ(ab.tx_bytes, ping.size());
  EXPECT_EQ(ab.rx_pkts, 1u);
  EXPECT_EQ(ab.rx_bytes, pong.size());
  EXPECT_EQ(ab.tx_drops, 2u);
  EXPECT_EQ(ab.rx_drops, 0u);
  auto ba = h.PeerStatusOf(1, 0);
  EXPECT_EQ(ba.rx_pkts, 1u);
  EXPECT_EQ(ba.rx_bytes, ping.size());
  EXPECT_EQ(ba.endpoint, "192.0.2.1:51820");
}

TEST(ManagerTest, SimultaneousInitiationsLeaveTwoSessionsEachWithTrafficFlowing) {
  ManagerHarness h({"alpha", "beta"});
  h.ConnectAll();  // both initiations are in flight before either arrives
  ASSERT_TRUE(h.AllUp());
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    // One session from answering, one from completing its own initiation.
    EXPECT_EQ(h.CountLogs(i, {"INFO session established"}), 1u);
    EXPECT_EQ(h.CountLogs(i, {"DEBUG session rekeyed"}), 1u);
  }
  // Each side sends on its newest session and receives on its previous one.
  auto ab = Echo(h.node(0), h.node(1));
  auto ba = Echo(h.node(1), h.node(0), 129);
  h.mgr(0).HandleTUN(ab);
  h.mgr(1).HandleTUN(ba);
  h.Pump();
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{ab});
  EXPECT_EQ(h.Delivered(0), std::vector<std::vector<uint8_t>>{ba});
  EXPECT_EQ(h.mgr(0).StaleIndexDrops(), 0u);
  EXPECT_EQ(h.mgr(1).StaleIndexDrops(), 0u);
}

TEST(ManagerTest, RekeyAfter120sKeepsAcceptingFramesInFlightOnThePreviousSession) {
  ManagerHarness h({"alpha", "beta"});
  // Hold beta's response for 2 s, so beta's session is 2 s older than alpha's and beta alone
  // reaches the rekey age first.
  h.ConnectSecondOlder(2s);
  ASSERT_TRUE(h.AllUp());

  for (int i = 0; i < 118; i++) h.Step();  // beta's session is now exactly 120 s old
  EXPECT_EQ(h.CountLogs(1, {"session rekeyed"}), 0u);
  ASSERT_TRUE(h.AllUp());

  // Frames in flight both ways, sealed in the sessions about to be replaced.
  h.SetFilter([](const Packet& p) {
    return p.type() == wire::kTypeData ? Verdict::kHold : Verdict::kPass;
  });
  auto ab = Echo(h.node(0), h.node(1));
  auto ba = Echo(h.node(1), h.node(0), 129);
  h.mgr(0).HandleTUN(ab);
  h.mgr(1).HandleTUN(ba);
  h.Pump();
  EXPECT_TRUE(h.Delivered(0).empty());

  h.Step();  // 121 s: beta rekeys; the handshake passes, data frames stay held
  EXPECT_EQ(h.CountLogs(1, {"DEBUG session rekeyed", "peer=alpha", "path=direct"}), 1u);
  // alpha answered; it moves to the new session when beta's first frame on it arrives (the
  // empty frame beta sent on completing, held with the rest).
  EXPECT_EQ(h.CountLogs(0, {"DEBUG session rekeyed", "peer=beta"}), 0u);

  h.ClearFilter();
  h.ReleaseHeld();
  EXPECT_EQ(h.CountLogs(0, {"DEBUG session rekeyed", "peer=beta"}), 1u);
  EXPECT_TRUE(Contains(h.Delivered(1), ab));
  EXPECT_TRUE(Contains(h.Delivered(0), ba));
  EXPECT_EQ(h.PeerStatusOf(0, 1).rx_drops, 0u);
  EXPECT_EQ(h.PeerStatusOf(1, 0).rx_drops, 0u);
  EXPECT_EQ(h.mgr(0).StaleIndexDrops(), 0u);
  EXPECT_EQ(h.mgr(1).StaleIndexDrops(), 0u);

  // And the new sessions carry traffic.
  h.ClearDelivered(0);
  h.ClearDelivered(1);
  h.mgr(0).HandleTUN(ab);
  h.mgr(1).HandleTUN(ba);
  h.Pump();
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{ab});
  EXPECT_EQ(h.Delivered(0), std::vector<std::vector<uint8_t>>{ba});
  EXPECT_EQ(h.PeerStatusOf(1, 0).session_age, 0ns);
}

TEST(ManagerTest, StaleSessionRestartsOnceWhileItsInitiationIsOutstanding) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());
  // beta goes silent towards alpha; alpha still reaches beta.
  h.SetFilter([](const Packet& p) { return p.from == 1 ? Verdict::kDrop : Verdict::kPass; });
  h.ClearSent();
  ASSERT_TRUE(h.RunUntil([&] { return h.CountLogs(0, {"session stale"}) > 0; }, 100));
  EXPECT_EQ(
      h.CountLogs(0, {"INFO session stale; re-handshaking", "peer=beta", "last_recv_age=1m15s"}),
      1u);
  for (int i = 0; i < 60; i++) h.Step();
  EXPECT_EQ(h.CountLogs(0, {"session stale"}), 1u);
  // The restart's initiation is retried every 5 s (jitter 0 here), each with a new index.
  std::vector<uint32_t> indices;
  for (const Packet& p : h.Sent()) {
    if (p.from == 0 && p.type() == wire::kTypeHandshakeInit) {
      indices.push_back(base::GetU32(p.bytes.data() + 4));
    }
  }
  EXPECT_EQ(indices.size(), 13u);  // at 75 s, then every 5 s up to 135 s
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end());
  EXPECT_EQ(h.PeerStatusOf(0, 1).state, "up");
}

TEST(ManagerTest, ReplayedAndDuplicatedInitiationsAreCounted) {
  ManagerHarness h({"alpha", "beta"});
  // Every datagram arrives twice; the copy of the initiation fails the stamp test.
  h.SetFilter([](const Packet& p) {
    return p.type() == wire::kTypeHandshakeInit ? Verdict::kDuplicate : Verdict::kPass;
  });
  h.mgr(0).Connect();
  h.Pump();
  h.ClearFilter();
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.mgr(1).ReplayDrops(), 1u);
  EXPECT_EQ(
      h.CountLogs(1, {"INFO dropping duplicate/replayed handshake init", "peer=alpha", "total=1"}),
      1u);

  // An old initiation replayed later is refused too, and logged at most once per 10 s.
  std::vector<uint8_t> init;
  for (const Packet& p : h.Sent()) {
    if (p.type() == wire::kTypeHandshakeInit) init = p.bytes;
  }
  h.mgr(1).HandleUDP(h.node(0).addr, init);
  h.mgr(1).HandleUDP(h.node(0).addr, init);
  EXPECT_EQ(h.mgr(1).ReplayDrops(), 3u);
  EXPECT_EQ(h.CountLogs(1, {"dropping duplicate/replayed handshake init"}), 1u);
  h.clock().Advance(10s);
  h.mgr(1).HandleUDP(h.node(0).addr, init);
  EXPECT_EQ(h.CountLogs(1, {"dropping duplicate/replayed handshake init", "total=4"}), 1u);
  EXPECT_EQ(h.mgr(1).Status().node.replay_drops, 4u);
  EXPECT_EQ(h.CountLogs(1, {"session established"}), 1u);
  EXPECT_EQ(h.CountLogs(1, {"session rekeyed"}), 0u);
  EXPECT_TRUE(h.Queued().empty()) << "a replay gets no reply";
}

TEST(ManagerTest, DataFramesForIndicesWithoutSessionCountStaleIndexDrops) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(1).HandleUDP(h.node(0).addr, BogusDataFrame(0xdeadbeef));
  EXPECT_EQ(h.mgr(1).StaleIndexDrops(), 1u);
  EXPECT_EQ(h.CountLogs(1, {"INFO dropping data frame: no live session for its index (peer holds "
                            "a session this node does not)",
                            "peer=<unknown>", "index=3735928559", "total=1"}),
            1u);

  // The index of an initiation still in flight names its peer.
  h.SetFilter([](const Packet&) { return Verdict::kDrop; });
  h.mgr(0).Connect();
  h.Pump();
  uint32_t hs_index = base::GetU32(h.Sent().at(0).bytes.data() + 4);
  h.clock().Advance(10s);
  h.mgr(0).HandleUDP(h.node(1).addr, BogusDataFrame(hs_index));
  EXPECT_EQ(h.mgr(0).StaleIndexDrops(), 1u);
  EXPECT_EQ(h.CountLogs(0, {"dropping data frame", "peer=beta", "total=1"}), 1u);
  EXPECT_EQ(h.mgr(0).Status().node.stale_index_drops, 1u);
}

TEST(ManagerTest, ForgedAndUndecryptableFramesAreDropped) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());

  // A frame of the live session with its tag broken: counted per peer, session unharmed.
  h.SetFilter([](const Packet&) { return Verdict::kHold; });
  auto ping = Echo(h.node(0), h.node(1));
  h.mgr(0).HandleTUN(ping);
  h.Pump();
  auto held = h.TakeHeld();
  ASSERT_EQ(held.size(), 1u);
  h.ClearFilter();
  auto bad = held[0];
  bad.bytes.back() ^= 1;
  h.Deliver(bad);
  EXPECT_EQ(h.PeerStatusOf(1, 0).rx_drops, 1u);
  EXPECT_EQ(
      h.CountLogs(1, {"INFO dropping frame: decrypt failed", "peer=alpha", "total_dropped=1"}), 1u);
  // The genuine frame still opens, once; its replay is a decrypt drop too.
  h.Deliver(held[0]);
  h.Deliver(held[0]);
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{ping});
  EXPECT_EQ(h.PeerStatusOf(1, 0).rx_drops, 2u);

  // Malformed datagrams vanish without a counter; a one-byte handshake fails mac1.
  h.mgr(1).HandleUDP(h.node(0).addr, std::vector<uint8_t>{3});
  h.mgr(1).HandleUDP(h.node(0).addr, std::vector<uint8_t>{});
  h.mgr(1).HandleUDP(h.node(0).addr, std::vector<uint8_t>(40, 9));
  EXPECT_EQ(h.mgr(1).Mac1Drops(), 0u);
  h.mgr(1).HandleUDP(h.node(0).addr, std::vector<uint8_t>{1});
  EXPECT_EQ(h.mgr(1).Mac1Drops(), 1u);
  EXPECT_EQ(h.PeerStatusOf(1, 0).rx_drops, 2u);
  EXPECT_EQ(h.mgr(1).StaleIndexDrops(), 0u);
}

TEST(ManagerTest, SpoofedInnerSourceIsDropped) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(1, 0));
  // alpha's TUN device sends with gamma's address as source; beta must not believe it.
  auto spoofed = IPv6Packet(h.node(2).overlay, h.node(1).overlay, kProtoICMPv6, ICMPv6Payload(128));
  h.mgr(0).HandleTUN(spoofed);
  h.Pump();
  EXPECT_TRUE(h.Delivered(1).empty());
  EXPECT_EQ(h.PeerStatusOf(1, 0).rx_drops, 1u);
  EXPECT_EQ(h.PeerStatusOf(1, 0).rx_pkts, 0u);
  EXPECT_EQ(h.CountLogs(1, {"DEBUG dropping packet with spoofed inner source", "peer=alpha"}), 1u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_pkts, 1u) << "the sender does not check sources";
}

TEST(ManagerTest, AccessControlAdmitsDeclaredServicesFlowsAndICMPv6) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  auto& a = h.node(0);
  auto& b = h.node(1);
  auto& c = h.node(2);
  h.mgr(0).SetServices({{"ssh", "tcp", 22},
                        {"dns", "udp", 5353},
                        {"upper", "TCP", 80},  // not lower case: ignored
                        {"zero", "tcp", 0}});  // no such port: ignored
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());

  auto send = [&](size_t from, const std::vector<uint8_t>& p) {
    h.ClearDelivered(0);
    h.mgr(from).HandleTUN(p);
    h.Pump();
    return h.Delivered(0).size() == 1;
  };
  std::vector<uint8_t> frag = {kProtoFragment};
  auto behind_frag = WithExtensions(frag, kProtoUDP, L4Payload(999, 5353));
  std::vector<uint8_t> ext = {kProtoHopByHop, kProtoDestOpts};
  auto behind_ext = WithExtensions(ext, kProtoTCP, L4Payload(999, 22));
  struct Case {
    const char* name;
    size_t from;
    std::vector<uint8_t> packet;
    bool admitted;
  };
  const Case cases[] = {
      {"tcp 22", 1, Transport(b, a, kProtoTCP, 999, 22), true},
      {"udp 22", 1, Transport(b, a, kProtoUDP, 999, 22), false},
      {"tcp 23", 1, Transport(b, a, kProtoTCP, 999, 23), false},
      {"tcp 80 declared as TCP", 1, Transport(b, a, kProtoTCP, 999, 80), false},
      {"udp 5353", 2, Transport(c, a, kProtoUDP, 999, 5353), true},
      {"udp 5353 behind a fragment header", 2,
       IPv6Packet(c.overlay, a.overlay, behind_frag.first, behind_frag.bytes), false},
      {"tcp 22 behind extension headers", 2,
       IPv6Packet(c.overlay, a.overlay, behind_ext.first, behind_ext.bytes), true},
      {"echo request", 1, Echo(b, a, 128), true},
      {"echo reply", 1, Echo(b, a, 129), true},
      {"time exceeded", 1, Echo(b, a, 3), true},
      {"router solicitation", 1, Echo(b, a, 133), false},
      {"other protocol", 1, IPv6Packet(b.overlay, a.overlay, 47, L4Payload(1, 22)), false},
  };
  uint64_t refused_b = 0, refused_c = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(send(tc.from, tc.packet), tc.admitted);
    if (!tc.admitted) (tc.from == 1 ? refused_b : refused_c)++;
  }
  EXPECT_EQ(h.PeerStatusOf(0, 1).acl_drops, refused_b);
  EXPECT_EQ(h.PeerStatusOf(0, 2).acl_drops, refused_c);
  EXPECT_EQ(
      h.CountLogs(0, {"INFO dropping packet to undeclared service port", "peer=beta", "total=1"}),
      1u);
  EXPECT_EQ(h.CountLogs(0, {"dropping packet to undeclared service port", "peer=beta"}), 1u)
      << "throttled to one line per 10 s";

  // alpha opens a UDP flow from local port 40000 to beta: beta's replies come in, from any of
  // its ports, but not TCP to that port and not gamma's packets.
  h.mgr(0).HandleTUN(Transport(a, b, kProtoUDP, 40000, 53));
  h.Pump();
  EXPECT_TRUE(send(1, Transport(b, a, kProtoUDP, 53, 40000)));
  EXPECT_TRUE(send(1, Transport(b, a, kProtoUDP, 54, 40000)));
  EXPECT_FALSE(send(1, Transport(b, a, kProtoTCP, 53, 40000)));
  EXPECT_FALSE(send(2, Transport(c, a, kProtoUDP, 53, 40000)));

  // The flow lives 300 s after its last packet; an admitted reply counts as one.
  for (int i = 0; i < 299; i++) h.Step();
  EXPECT_TRUE(send(1, Transport(b, a, kProtoUDP, 53, 40000)));
  for (int i = 0; i < 299; i++) h.Step();
  EXPECT_TRUE(send(1, Transport(b, a, kProtoUDP, 53, 40000)));
  for (int i = 0; i < 300; i++) h.Step();
  EXPECT_FALSE(send(1, Transport(b, a, kProtoUDP, 53, 40000)));

  // Removing every service keeps flows but refuses the services.
  h.mgr(0).HandleTUN(Transport(a, b, kProtoUDP, 40001, 53));
  h.Pump();
  h.mgr(0).SetServices({});
  EXPECT_FALSE(send(1, Transport(b, a, kProtoTCP, 999, 22)));
  EXPECT_TRUE(send(1, Transport(b, a, kProtoUDP, 53, 40001)));
}

TEST(ManagerTest, OversizedPacketsOnAStreamLinkGetPacketTooBig) {
  ManagerHarness h({"alpha", "beta"});
  h.UseLink(0, 1);
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.PeerStatusOf(0, 1).path, "tls");
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "tls");
  EXPECT_EQ(h.CountLogs(0, {"INFO path changed", "peer=beta", "from=direct", "to=tls"}), 1u);

  auto& a = h.node(0);
  auto& b = h.node(1);
  h.ClearSent();
  // 1281 bytes of TCP: not sent, answered into alpha's own TUN device.
  auto big = Transport(a, b, kProtoTCP, 40000, 22, 1281 - 48);
  ASSERT_EQ(big.size(), 1281u);
  h.mgr(0).HandleTUN(big);
  EXPECT_TRUE(h.Sent().empty());
  auto replies = h.Delivered(0);
  ASSERT_EQ(replies.size(), 1u);
  const auto& r = replies[0];
  ASSERT_EQ(r.size(), 1280u);
  EXPECT_EQ(r[40], kICMPv6PacketTooBig);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 1232, r.begin() + 48));
  // The checksum, recomputed here the way a receiving host checks it.
  {
    uint64_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; i += 2) sum += uint32_t{p[i]} << 8 | (i + 1 < n ? p[i + 1] : 0);
    };
    add(r.data() + 8, 32);
    const uint32_t len = static_cast<uint32_t>(r.size() - 40);
    sum += len >> 16;
    sum += len & 0xffff;
    sum += 58;
    add(r.data() + 40, r.size() - 40);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
  }
  auto st = h.PeerStatusOf(0, 1);
  EXPECT_EQ(st.tx_clamped, 1u);
  EXPECT_EQ(st.tx_pkts, 0u);
  EXPECT_EQ(h.CountLogs(0, {"INFO clamped oversized packet on relayed path (sent ICMPv6 "
                            "packet-too-big)",
                            "peer=beta", "size=1281", "mtu=1280", "total_clamped=1"}),
            1u);

  // 2000 bytes of ICMPv6: an echo reply gets a packet-too-big, an error message does not, and
  // both are counted.
  h.ClearDelivered(0);
  h.mgr(0).HandleTUN(Echo(a, b, 129, 2000 - 44));
  h.mgr(0).HandleTUN(Echo(a, b, 1, 2000 - 44));
  EXPECT_EQ(h.Delivered(0).size(), 1u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_clamped, 3u);

  // 1280 bytes fit.
  auto fits = Echo(a, b, 128, 1280 - 44);
  h.mgr(0).HandleTUN(fits);
  h.Pump();
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{fits});
}

TEST(ManagerTest, LargePacketsOnADirectPathAreSent) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  auto big = Echo(h.node(0), h.node(1), 128, 1400 - 44);
  h.mgr(0).HandleTUN(big);
  h.Pump();
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{big});
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_clamped, 0u);
}

TEST(ManagerTest, FailedOrClosedLinksFallBackToUDP) {
  ManagerHarness h({"alpha", "beta"});
  h.UseLink(0, 1);
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_EQ(h.PeerStatusOf(0, 1).path, "tls");

  // A send that fails closes the link and drops that message; the next goes by UDP.
  h.BreakLink(0, 1);
  auto ping = Echo(h.node(0), h.node(1));
  h.ClearSent();
  h.mgr(0).HandleTUN(ping);
  EXPECT_TRUE(h.LinkClosed(0, 1));
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_EQ(h.PeerStatusOf(0, 1).path, "direct");
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_pkts, 1u);
  h.mgr(0).HandleTUN(ping);
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_addr, h.node(1).addr);

  // ClearLink: beta forgets the link alpha's frames came over.
  h.mgr(1).ClearLink(h.LinkOf(1, 0));
  EXPECT_EQ(h.CountLogs(1, {"INFO tls link closed", "peer=alpha"}), 1u);
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "direct");
  h.mgr(1).ClearLink(h.LinkOf(1, 0));
  EXPECT_EQ(h.CountLogs(1, {"tls link closed"}), 1u);
}

TEST(ManagerTest, ALinkTakesOverOnlyFromAStaleDirectPath) {
  ManagerHarness h({"alpha", "beta"});
  // beta's session is made 2 s before alpha's, so beta alone rekeys first.
  h.ConnectSecondOlder(2s);
  for (int i = 0; i < 117; i++) h.Step();

  // From now on everything between them travels over a link. beta's rekey initiation arrives at
  // alpha that way while alpha's direct path is fresh (keepalives): it gets no answer.
  h.UseLink(0, 1);
  // Its retries and both sides' keepalives (authenticated over the link) change nothing.
  h.ClearSent();
  for (int i = 0; i < 30; i++) h.Step();
  auto sent = h.Sent();
  EXPECT_EQ(CountType(sent, 1, wire::kTypeHandshakeInit), 6u);  // at 121 s, then every 5 s
  EXPECT_EQ(CountType(sent, 0, wire::kTypeHandshakeResp), 0u);
  EXPECT_GE(CountType(sent, 0, wire::kTypeData), 1u);
  EXPECT_GE(CountType(sent, 1, wire::kTypeData), 1u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).path, "direct");
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "direct");

  // 80 s of silence; then the link carries the next handshake and becomes the path.
  h.SetFilter([](const Packet&) { return Verdict::kDrop; });
  for (int i = 0; i < 80; i++) h.Step();
  EXPECT_EQ(h.PeerStatusOf(0, 1).path, "direct");
  h.ClearFilter();
  ASSERT_TRUE(h.RunUntil(
      [&] { return h.PeerStatusOf(0, 1).path == "tls" && h.PeerStatusOf(1, 0).path == "tls"; },
      10));
  EXPECT_TRUE(h.AllUp());
  EXPECT_EQ(h.CountLogs(0, {"INFO path changed", "peer=beta", "from=direct", "to=tls"}), 1u);

  // An authenticated direct datagram always takes the peer back to direct.
  auto ping = Echo(h.node(0), h.node(1));
  h.mgr(0).HandleTUN(ping);
  auto frames = h.Queued();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].over_link);
  auto direct = frames[0];
  direct.over_link = false;
  h.SetFilter([](const Packet&) { return Verdict::kDrop; });
  h.Pump();
  h.Deliver(direct);
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "direct");
  EXPECT_EQ(h.CountLogs(1, {"path changed", "peer=alpha", "from=tls", "to=direct"}), 1u);
  EXPECT_TRUE(Contains(h.Delivered(1), ping));
}

TEST(ManagerTest, ThousandForgedInitiationsCountedWithOneWarnLineAndNoLock) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());

  // Park a thread inside alpha's lock: its deliver function blocks until released.
  h.SetFilter([](const Packet&) { return Verdict::kHold; });
  h.mgr(1).HandleTUN(Echo(h.node(1), h.node(0), 129));
  h.Pump();
  auto held = h.TakeHeld();
  ASSERT_EQ(held.size(), 1u);
  ManagerHarness::LockHolder inside(h, 0, held[0]);

  // 1000 forged initiations (right size, random bytes, no network key) while the lock is held:
  // if the mac1 check needed the lock this would never finish.
  std::vector<uint8_t> forged(132);
  for (int i = 0; i < 1000; i++) {
    forged[0] = 1;
    for (size_t j = 1; j < forged.size(); j++) forged[j] = static_cast<uint8_t>(i * 31 + j * 7);
    h.mgr(0).HandleUDP(h.node(1).addr, forged);
  }
  EXPECT_EQ(h.mgr(0).Mac1Drops(), 1000u);
  inside.Release();

  EXPECT_EQ(h.CountLogs(0, {"WARN dropping unauthenticated handshakes (bad mac1)", "total=1"}), 1u);
  EXPECT_EQ(h.CountLogs(0, {"bad mac1"}), 1u);
  EXPECT_EQ(h.mgr(0).Status().node.mac1_drops, 1000u);
  EXPECT_EQ(h.mgr(0).ReplayDrops(), 0u);
  // A later line comes only after 30 s.
  h.clock().Advance(29s);
  h.mgr(0).HandleUDP(h.node(1).addr, forged);
  EXPECT_EQ(h.CountLogs(0, {"bad mac1"}), 1u);
  h.clock().Advance(1s);
  h.mgr(0).HandleUDP(h.node(1).addr, forged);
  EXPECT_EQ(h.CountLogs(0, {"WARN dropping unauthenticated handshakes (bad mac1)", "total=1002"}),
            1u);
  // Nodes with another network key are refused the same way.
  auto resp_like = forged;
  resp_like[0] = 2;
  h.mgr(0).HandleUDP(h.node(1).addr, resp_like);
  EXPECT_EQ(h.mgr(0).Mac1Drops(), 1003u);
}

TEST(ManagerTest, MaintenanceRetriesKeepsAliveAndExpires) {
  ManagerHarness h({"alpha", "beta"});
  // beta never hears alpha: a new initiation every 5 s.
  h.SetFilter([](const Packet& p) { return p.to == 1 ? Verdict::kDrop : Verdict::kPass; });
  h.mgr(0).Connect();
  h.Pump();
  for (int i = 0; i < 20; i++) h.Step();
  EXPECT_EQ(CountType(h.Sent(), 0, wire::kTypeHandshakeInit), 5u);  // at 0, 5, 10, 15, 20 s
  EXPECT_EQ(h.PeerStatusOf(0, 1).state, "handshaking");

  // Once up, an idle session sends one keepalive after 25 s, a busy one none.
  h.ClearFilter();
  h.Step(5s);
  ASSERT_TRUE(h.AllUp());
  // The early gossip round a new session asks for, and 5 s later the one that the first observed
  // endpoints it brings ask for: the last frames sent until 25 s.
  for (int i = 0; i < 6; i++) h.Step();
  h.ClearSent();
  for (int i = 0; i < 24; i++) h.Step();
  EXPECT_EQ(CountType(h.Sent(), 0, wire::kTypeData), 0u);
  h.Step();
  auto sent = h.Sent();
  EXPECT_EQ(CountType(sent, 0, wire::kTypeData), 1u);
  EXPECT_EQ(CountType(sent, 1, wire::kTypeData), 1u);
  for (const Packet& p : sent) EXPECT_EQ(p.bytes.size(), 32u) << "an empty frame";
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_pkts, 0u) << "keepalives are not counted as packets";

  h.ClearSent();
  for (int i = 0; i < 30; i++) {
    h.mgr(0).HandleTUN(Echo(h.node(0), h.node(1)));
    h.mgr(1).HandleTUN(Echo(h.node(1), h.node(0), 129));
    h.Step();
  }
  sent = h.Sent();
  EXPECT_TRUE(
      std::all_of(sent.begin(), sent.end(), [](const Packet& p) { return p.bytes.size() > 32; }));
}

TEST(ManagerTest, ConnectSkipsPeersWithoutEndpointsAndRunStopsOnRequest) {
  ManagerHarness h({"alpha", "beta"}, [](size_t i, std::vector<config::Peer>& peers) {
    if (i == 0) peers[0].Endpoints.clear();
  });
  h.mgr(0).Connect();
  EXPECT_TRUE(h.Sent().empty());
  auto st = h.PeerStatusOf(0, 1);
  EXPECT_EQ(st.state, "down");
  EXPECT_EQ(st.endpoint, "");
  // A packet for it is counted and starts nothing either.
  h.mgr(0).HandleTUN(Echo(h.node(0), h.node(1)));
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_drops, 1u);
  // beta can still reach alpha, and alpha learns its endpoint from that.
  h.mgr(1).Connect();
  h.Pump();
  EXPECT_EQ(h.PeerStatusOf(0, 1).endpoint, "192.0.2.2:51820");
  EXPECT_EQ(h.node(0).table->Candidates(h.node(1).pub),
            std::vector<base::AddrPort>{h.node(1).addr});

  std::stop_source stop;
  std::thread run([&] { h.mgr(0).Run(stop.get_token()); });
  stop.request_stop();
  run.join();  // returns without waiting for a tick
}

TEST(ManagerTest, UnknownPacketsOnTheTUNDeviceAreCountedOrIgnored) {
  ManagerHarness h({"alpha", "beta"});
  auto& a = h.node(0);
  // Multicast, short and non-IPv6 packets are ignored without a count.
  auto mcast = IPv6Packet(a.overlay, Addr(0xff, 1), kProtoICMPv6, ICMPv6Payload(128));
  mcast[25] = 0x02;
  h.mgr(0).HandleTUN(mcast);
  h.mgr(0).HandleTUN(std::vector<uint8_t>(39, 0x60));
  auto v4 = Echo(a, h.node(1));
  v4[0] = 0x45;
  h.mgr(0).HandleTUN(v4);
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_EQ(h.PeerStatusOf(0, 1).tx_drops, 0u);
  EXPECT_TRUE(h.Logs(0).empty());

  auto stray = IPv6Packet(a.overlay, Addr(0xfd, 77), kProtoICMPv6, ICMPv6Payload(128));
  h.mgr(0).HandleTUN(stray);
  h.mgr(0).HandleTUN(stray);
  EXPECT_EQ(h.CountLogs(0, {"INFO dropping TUN packet for unknown overlay address", "dst=fd00::4d",
                            "total_dropped=1"}),
            1u);
  EXPECT_EQ(h.CountLogs(0, {"dropping TUN packet"}), 1u);
}

TEST(ManagerTest, StatusSnapshot) {
  ManagerHarness h({"beta", "Alpha", "alpha", "delta"},
                   [](size_t i, std::vector<config::Peer>& peers) {
                     if (i == 0) peers[2].Endpoints.clear();  // beta knows no endpoint of delta
                   });
  // beta -> Alpha comes up; beta -> alpha only handshakes; beta -> delta has only its
  // initiation offered through Alpha (which does not relay).
  h.SetFilter([](const Packet& p) { return p.to == 2 ? Verdict::kDrop : Verdict::kPass; });
  h.mgr(0).Connect();
  h.Pump();
  h.clock().Advance(39s);
  h.mgr(1).HandleTUN(Echo(h.node(1), h.node(0)));
  h.Pump();
  h.clock().Advance(2s);
  h.mgr(0).SetMappedEndpoint(base::AddrPort(base::IPAddr::V4({198, 51, 100, 7}), 7001));

  status::Status st = h.mgr(0).Status();
  ASSERT_EQ(st.peers.size(), 3u);
  EXPECT_EQ(st.peers[0].name, "Alpha");
  EXPECT_EQ(st.peers[1].name, "alpha");
  EXPECT_EQ(st.peers[2].name, "delta");
  EXPECT_EQ(st.node.mapped_endpoint, "198.51.100.7:7001");

  const status::PeerStatus& up = st.peers[0];
  EXPECT_EQ(up.state, "up");
  EXPECT_EQ(up.session_age, 41s);
  EXPECT_EQ(up.last_recv_age, 2s);
  EXPECT_EQ(up.path, "direct");
  EXPECT_EQ(up.endpoint, "192.0.2.2:51820");
  EXPECT_EQ(up.pubkey, h.node(1).pub.String());
  EXPECT_EQ(up.overlay, h.node(1).pub.OverlayAddr().String());
  EXPECT_EQ(up.rx_pkts, 1u);

  const status::PeerStatus& hs = st.peers[1];
  EXPECT_EQ(hs.state, "handshaking");
  EXPECT_EQ(hs.session_age, 0ns);
  EXPECT_EQ(hs.last_recv_age, 0ns);
  EXPECT_EQ(hs.path, "");
  EXPECT_EQ(hs.endpoint, "192.0.2.3:51820");

  const status::PeerStatus& relayed = st.peers[2];
  EXPECT_EQ(relayed.state, "handshaking");
  EXPECT_EQ(relayed.endpoint, "");

  std::string json = status::EncodeStatus(st);
  EXPECT_NE(json.find(R"("mapped_endpoint":"198.51.100.7:7001")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("state":"up","session_age":41000000000,"endpoint":"192.0.2.2:51820",)"
                      R"("last_recv_age":2000000000,"path":"direct")"),
            std::string::npos)
      << json;

  // The same mapped endpoint twice logs once; losing it logs the other line.
  h.mgr(0).SetMappedEndpoint(base::AddrPort(base::IPAddr::V4({198, 51, 100, 7}), 7001));
  EXPECT_EQ(h.CountLogs(0, {"INFO router port mapping advertised", "endpoint=198.51.100.7:7001"}),
            1u);
  h.mgr(0).SetMappedEndpoint(base::AddrPort());
  EXPECT_EQ(h.CountLogs(0, {"INFO router port mapping lost; no longer advertised"}), 1u);
  EXPECT_EQ(h.mgr(0).Status().node.mapped_endpoint, "");
  EXPECT_TRUE(h.mgr(0).Candidates().empty());
}

TEST(ManagerTest, StatusWithoutPeers) {
  veln::testing::FakeClock clock;
  discovery::Table table(clock.AsClock());
  base::Logger log([](std::string_view) {});
  Manager::Options o;
  o.send = [](std::span<const uint8_t>, const base::AddrPort&) -> base::Status { return {}; };
  o.deliver = [](std::span<const uint8_t>) {};
  o.table = &table;
  o.private_key.bytes.fill(1);
  o.clock = clock.AsClock();
  auto m = Manager::Create(std::move(o), log);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(status::EncodeStatus((*m)->Status()),
            R"({"node":{"mac1_drops":0,"replay_drops":0,"sig_drops":0,"relay_drops":0,)"
            R"("relay_throttle_drops":0,"stale_index_drops":0,"handshake_rate_drops":0},)"
            R"("peers":[]})");
  EXPECT_EQ(status::EncodeCandidates((*m)->Candidates()), "[]");
}

TEST(ManagerTest, PathWords) {
  Peer relay;
  relay.name = "gamma";
  struct Sink : Sender {
    base::Status Send(std::span<const uint8_t>) override { return {}; }
  } link;
  EXPECT_EQ(pathStringOf(nullptr, nullptr), "direct");
  EXPECT_EQ(pathStringOf(nullptr, &link), "tls");
  EXPECT_EQ(pathStringOf(&relay, nullptr), "relay(gamma)");
  EXPECT_EQ(pathStringOf(&relay, &link), "relay(gamma)");
}

class CreateTest : public ::testing::Test {
 protected:
  Manager::Options Options(std::vector<config::Peer> peers) {
    Manager::Options o;
    o.peers = std::move(peers);
    o.send = [](std::span<const uint8_t>, const base::AddrPort&) -> base::Status { return {}; };
    o.deliver = [](std::span<const uint8_t>) {};
    o.table = &table_;
    o.private_key.bytes.fill(1);
    o.clock = clock_.AsClock();
    return o;
  }
  config::Peer PeerWith(std::string name, uint8_t key, std::vector<std::string> eps) {
    identity::PrivateKey k;
    k.bytes.fill(key);
    return config::Peer{.Name = std::move(name),
                        .PubKey = k.Public()->String(),
                        .Endpoints = std::move(eps),
                        .Services = {},
                        .TLSEndpoint = {}};
  }

  veln::testing::FakeClock clock_;
  discovery::Table table_{clock_.AsClock()};
  base::Logger log_{[](std::string_view) {}};
};

TEST_F(CreateTest, ConfiguredEndpointsGoToTheTableInOrder) {
  auto p = PeerWith("beta", 2, {"192.0.2.1:51820", "[2001:db8::1]:51820"});
  auto m = Manager::Create(Options({p}), log_);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  auto st = (*m)->Status();
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(st.peers[0].endpoint, "192.0.2.1:51820");
  EXPECT_EQ(st.peers[0].state, "down");
  auto key = identity::ParsePublicKey(p.PubKey);
  EXPECT_EQ(table_.Candidates(*key),
            (std::vector<base::AddrPort>{*base::AddrPort::Parse("192.0.2.1:51820"),
                                         *base::AddrPort::Parse("[2001:db8::1]:51820")}));
}

TEST_F(CreateTest, RefusesBadPeers) {
  auto host = Manager::Create(Options({PeerWith("beta", 2, {"example:1"})}), log_);
  ASSERT_FALSE(host.has_value());
  EXPECT_TRUE(host.error().text().starts_with(R"(peer "beta" endpoint "example:1": )"))
      << host.error().text();

  auto bad_key = PeerWith("beta", 2, {});
  bad_key.PubKey = "AAAA";
  auto key = Manager::Create(Options({bad_key}), log_);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(), "identity: key must be 32 bytes, got 3");

  auto o = Options({});
  o.table = nullptr;
  auto none = Manager::Create(std::move(o), log_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "peer: send, deliver and table are required");
}

TEST_F(CreateTest, IndicesAreNeverZeroNorReused) {
  std::vector<std::vector<uint8_t>> sent;
  auto o = Options({PeerWith("beta", 2, {"192.0.2.2:1"}), PeerWith("gamma", 3, {"192.0.2.3:1"})});
  o.send = [&](std::span<const uint8_t> b, const base::AddrPort&) -> base::Status {
    sent.emplace_back(b.begin(), b.end());
    return {};
  };
  std::vector<uint32_t> draws = {0, 42, 0, 42, 42, 43};
  size_t next = 0;
  o.random_index = [&] { return draws[next++ % draws.size()]; };
  auto m = Manager::Create(std::move(o), log_);
  ASSERT_TRUE(m.has_value());
  (*m)->Connect();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<uint32_t> got = {base::GetU32(sent[0].data() + 4), base::GetU32(sent[1].data() + 4)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{42, 43}));
}

TEST(JitterTest, StaysBelowItsBound) {
  EXPECT_EQ(defaultJitter(0s), 0ns);
  EXPECT_EQ(defaultJitter(-1s), 0ns);
  for (int i = 0; i < 100; i++) {
    auto j = defaultJitter(1s);
    EXPECT_GE(j, 0ns);
    EXPECT_LT(j, 1s);
  }
}

}  // namespace
}  // namespace veln::peer
