// The control channel, endpoint learning and signed gossip, with real managers on the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/tai64n.h"
#include "discovery/signed.h"
#include "peer/localendpoints.h"
#include "peer/manager.h"
#include "peer/testpackets.h"
#include "testing/manager_harness.h"
#include "xeddsa/xeddsa.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::ManagerHarness;
using veln::testing::EP;
using veln::testing::Stamp;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;

// A data frame carrying one observed-endpoint report of an IPv4 endpoint: header (16), kind and
// sub-type (2), address and port (6), tag (16). Every gossip round sends one to each direct peer,
// so these frames mark the rounds.
constexpr size_t kObservedFrameSize = 40;

InterfaceAddr Iface(const char* addr, int prefix) {
  auto b = base::IPAddr::Parse(addr)->As4();
  return InterfaceAddr{std::vector<uint8_t>(b.begin(), b.end()), prefix};
}

// A record about `subject`, signed with `signer` (the subject's own key for a genuine one).
discovery::SignedRecord Record(const identity::PrivateKey& signer,
                               const identity::PublicKey& subject,
                               std::vector<base::AddrPort> eps, int64_t secs) {
  discovery::SignedRecord r;
  r.Subject = subject;
  r.Endpoints = std::move(eps);
  r.TS = Stamp(secs);
  r.Sig = *xeddsa::Sign(signer.bytes, r.SignedBytes());
  return r;
}

std::vector<uint8_t> GossipMsg(const std::vector<discovery::SignedRecord>& records) {
  std::vector<uint8_t> m{kCtrlGossip};
  std::vector<uint8_t> body = discovery::MarshalSignedGossip(records);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<uint8_t> ObservedMsg(std::vector<uint8_t> body) {
  body.insert(body.begin(), kCtrlObserved);
  return body;
}
std::vector<uint8_t> ObservedMsg(const base::AddrPort& ep) {
  return ObservedMsg(discovery::MarshalEndpoint(ep));
}

size_t Reports(const std::vector<Packet>& sent, size_t from) {
  return std::count_if(sent.begin(), sent.end(), [&](const Packet& p) {
    return p.from == from && p.type() == wire::kTypeData && p.bytes.size() == kObservedFrameSize;
  });
}

std::vector<size_t> DataSizes(const std::vector<Packet>& sent, size_t from, size_t to) {
  std::vector<size_t> out;
  for (const Packet& p : sent) {
    if (p.from == from && p.to == to && p.type() == wire::kTypeData) out.push_back(p.bytes.size());
  }
  return out;
}

bool HasCandidate(ManagerHarness& h, size_t at, size_t of, const base::AddrPort& ep) {
  auto c = h.node(at).table->Candidates(h.node(of).pub);
  return std::find(c.begin(), c.end(), ep) != c.end();
}

// Node 0 and node 1 with a session and no gossip round run yet (no maintenance pass).
struct Pair {
  ManagerHarness h{{"alpha", "beta"}};
  Pair() {
    h.ConnectAll();
    EXPECT_TRUE(h.AllUp());
  }
  // Node 0 tells node 1 something on the control channel.
  void Send(const std::vector<uint8_t>& msg) {
    ASSERT_TRUE(h.SendControl(0, 1, msg));
    h.Pump();
  }
};

TEST(ControlTest, EverySubTypeReachesItsHandlerAndUnknownOnesAreLogged) {
  Pair t;
  const size_t before = t.h.Logs(1).size();
  t.Send({});  // the kind byte alone
  EXPECT_EQ(t.h.Logs(1).size(), before);

  // Messages of later protocol features are accepted quietly, whatever their bodies.
  for (uint8_t ctype = kCtrlPunchRelay; ctype <= kCtrlVouch; ctype++) {
    t.Send({ctype});
    t.Send({ctype, 1, 2, 3});
  }
  EXPECT_EQ(t.h.Logs(1).size(), before);

  t.Send({7, 0xaa});
  t.Send({255});
  const std::string alpha = t.h.node(0).pub.String();
  EXPECT_EQ(t.h.CountLogs(1, {"DEBUG unknown control sub-type", "ctype=7", alpha}), 1u);
  EXPECT_EQ(t.h.CountLogs(1, {"DEBUG unknown control sub-type", "ctype=255", alpha}), 1u);
  EXPECT_EQ(t.h.Logs(1).size(), before + 2);
  EXPECT_TRUE(t.h.Up(1, 0));
  EXPECT_EQ(t.h.mgr(1).SigDrops(), 0u);
}

TEST(ControlTest, ObservedReportsAreDecodedAndFiltered) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    const char* want;  // the learned endpoint, or nullptr when the report is ignored
    const char* scope;
  } cases[] = {
      {"port bytes little-endian", {0xc6, 0x33, 0x64, 0x0a, 0x39, 0x30}, "198.51.100.10:12345",
       "public"},
      {"invalid address", {0x39, 0x30}, nullptr, nullptr},
      {"5 bytes", {1, 2, 3, 4, 5}, nullptr, nullptr},
      {"1 byte", {1}, nullptr, nullptr},
      {"empty", {}, nullptr, nullptr},
      {"unspecified", discovery::MarshalEndpoint(EP("0.0.0.0:7000")), nullptr, nullptr},
      {"unspecified v6", discovery::MarshalEndpoint(EP("[::]:7000")), nullptr, nullptr},
      {"port 0", discovery::MarshalEndpoint(EP("203.0.113.5:0")), nullptr, nullptr},
      {"multicast", discovery::MarshalEndpoint(EP("224.0.0.1:7000")), nullptr, nullptr},
      {"link-local", discovery::MarshalEndpoint(EP("[fe80::1]:7000")), nullptr, nullptr},
      {"link-local v4", discovery::MarshalEndpoint(EP("169.254.9.9:7000")), nullptr, nullptr},
      {"loopback", discovery::MarshalEndpoint(EP("127.0.0.1:7000")), "127.0.0.1:7000", "private"},
      {"LAN", discovery::MarshalEndpoint(EP("192.168.1.20:7000")), "192.168.1.20:7000",
       "private"},
      {"IPv6", discovery::MarshalEndpoint(EP("[2001:db8::5]:7000")), "[2001:db8::5]:7000",
       "public"},
      {"IPv4-mapped", discovery::MarshalEndpoint(EP("[::ffff:10.0.0.1]:7000")),
       "[::ffff:10.0.0.1]:7000", "private"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair t;
    t.Send(ObservedMsg(c.body));
    const std::vector<base::AddrPort> adv = t.h.mgr(1).AdvertisedEndpointsForTest();
    if (c.want == nullptr) {
      EXPECT_TRUE(adv.empty());
      EXPECT_EQ(t.h.CountLogs(1, {"learned observed endpoint"}), 0u);
      continue;
    }
    EXPECT_EQ(adv, std::vector<base::AddrPort>{EP(c.want)});
    EXPECT_EQ(t.h.CountLogs(1, {"INFO learned observed endpoint",
                                std::string("endpoint=") + c.want,
                                std::string("scope=") + c.scope}),
              1u);
  }
}

// Node 0 with a session to each of the others (reporters), and no gossip round run yet.
struct Reporters {
  ManagerHarness h;
  explicit Reporters(size_t n) : h(Names(n)) {
    h.ConnectAll();
    EXPECT_TRUE(h.AllUp());
  }
  static std::vector<std::string> Names(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) out.push_back("n" + std::to_string(i));
    return out;
  }
  // Node `from` reports to node 0 that it sees it at `ep`.
  void Report(size_t from, const base::AddrPort& ep) {
    ASSERT_TRUE(h.SendControl(from, 0, ObservedMsg(ep)));
    h.Pump();
  }
  std::vector<base::AddrPort> Advertised() { return h.mgr(0).AdvertisedEndpointsForTest(); }
};

TEST(ControlTest, ObservedEndpointsKeepTheNewestFourOfEachScope) {
  // Five public reports (of five peers) at one instant: the first reported goes; private ones
  // stay.
  {
    Reporters t(7);
    t.Report(6, EP("10.0.0.1:7000"));
    for (int i = 1; i <= 5; i++) {
      t.Report(i, base::AddrPort(base::IPAddr::V4({203, 0, 113, uint8_t(i)}), 7000));
    }
    EXPECT_EQ(t.Advertised(),
              (std::vector<base::AddrPort>{EP("203.0.113.2:7000"), EP("203.0.113.3:7000"),
                                           EP("203.0.113.4:7000"), EP("203.0.113.5:7000"),
                                           EP("10.0.0.1:7000")}));
  }
  // A repeated report refreshes its entry in place (no second line), so the least recently
  // reported one goes instead; the list keeps the order of first reports, public ones first.
  {
    Reporters t(7);
    const std::pair<size_t, const char*> order[] = {
        {1, "203.0.113.1:7000"}, {6, "10.0.0.1:7000"},   {2, "203.0.113.2:7000"},
        {5, "192.168.0.1:7000"}, {3, "203.0.113.3:7000"}, {4, "203.0.113.4:7000"},
        {1, "203.0.113.1:7000"}, {5, "203.0.113.5:7000"}};
    for (const auto& [from, ep] : order) {
      t.h.clock().Advance(1s);
      t.Report(from, EP(ep));
    }
    EXPECT_EQ(t.h.CountLogs(0, {"learned observed endpoint", "203.0.113.1:7000"}), 1u);
    // Six lines: the line is throttled per reporter, and n5's second one came 3 s after its
    // first.
    EXPECT_EQ(t.h.CountLogs(0, {"learned observed endpoint"}), 6u);
    EXPECT_EQ(t.Advertised(),
              (std::vector<base::AddrPort>{EP("203.0.113.1:7000"), EP("203.0.113.3:7000"),
                                           EP("203.0.113.4:7000"), EP("203.0.113.5:7000"),
                                           EP("10.0.0.1:7000"), EP("192.168.0.1:7000")}));
  }
}

// One member can set at most one observed endpoint per address family and scope (its latest
// report); what several peers report outranks and outlasts it; and nothing stays that no peer
// repeats.
TEST(ControlTest, APeerHoldsOneObservedEntryPerFamilyAndScopeUntilItStopsRepeating) {
  Reporters t(4);
  // n1 and n2 agree on where they see node 0.
  t.Report(1, EP("198.51.100.1:7000"));
  t.Report(2, EP("198.51.100.1:7000"));
  // n3 names one endpoint after another, of each family and scope.
  for (int i = 1; i <= 8; i++) {
    const uint8_t b = static_cast<uint8_t>(i);
    t.Report(3, base::AddrPort(base::IPAddr::V4({203, 0, 113, b}), 7000));
    t.Report(3, base::AddrPort(base::IPAddr::V4({10, 0, 0, b}), 7000));
    t.Report(3, base::AddrPort(base::IPAddr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, b}),
                               7000));
    t.Report(3, base::AddrPort(base::IPAddr::V6({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b}),
                               7000));
  }
  // n1 moves (its NAT gave it a new mapping): the shared entry stays, n2 still reports it.
  t.Report(1, EP("198.51.100.2:7000"));
  EXPECT_EQ(t.Advertised(),
            (std::vector<base::AddrPort>{EP("198.51.100.1:7000"), EP("203.0.113.8:7000"),
                                         EP("[2001:db8::8]:7000"), EP("198.51.100.2:7000"),
                                         EP("10.0.0.8:7000"), EP("[fc00::8]:7000")}));

  // Reports come once per gossip round (30 s); an entry nobody repeats goes after two rounds.
  // n2 keeps reporting; n1 and n3 fall silent.
  for (int s = 0; s < 64; s++) {
    t.h.clock().Advance(1s);
    if (s % 30 == 29) t.Report(2, EP("198.51.100.1:7000"));
    t.h.mgr(0).Tick();
  }
  t.h.Pump();
  std::vector<base::AddrPort> adv = t.Advertised();
  EXPECT_NE(std::find(adv.begin(), adv.end(), EP("203.0.113.8:7000")), adv.end());
  t.h.clock().Advance(2s);
  t.h.mgr(0).Tick();
  t.h.Pump();
  adv = t.Advertised();
  // The maintenance pass ran gossip rounds, whose reports (of the harness addresses) count too.
  for (const char* gone : {"203.0.113.8:7000", "198.51.100.2:7000", "10.0.0.8:7000",
                           "[2001:db8::8]:7000", "[fc00::8]:7000"}) {
    EXPECT_EQ(std::find(adv.begin(), adv.end(), EP(gone)), adv.end()) << gone;
  }
  EXPECT_EQ(adv.front(), EP("198.51.100.1:7000"));
}

// A member floods another node with observed reports: long zone names, bodies longer than any
// endpoint, and a new endpoint every time. The node keeps its own record going out every round
// with its real endpoint, its log stays small and printable, and it keeps requesting punches.
TEST(ControlTest, AFloodOfObservedReportsLeavesTheRecordAndTheLogIntact) {
  Reporters t(3);  // n1 floods; n2 is honest
  for (int i = 0; i < 4; i++) t.h.Step();  // rounds: n1 and n2 report where they see node 0
  ASSERT_EQ(t.Advertised(), std::vector<base::AddrPort>{t.h.node(0).addr});
  size_t log_bytes = 0;
  for (const std::string& l : t.h.Logs(0)) log_bytes += l.size();

  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  const std::string zones[] = {std::string(237, 'z'), std::string(1300, '\x80'),
                               std::string(16, '\n')};
  for (int i = 0; i < 20000; i++) {
    if (i % 2000 == 0) t.h.Step();  // ten seconds
    v6[14] = static_cast<uint8_t>(i >> 8);
    v6[15] = static_cast<uint8_t>(i);
    std::vector<uint8_t> body;
    switch (i % 4) {
      case 3:  // a new public endpoint each time
        body = discovery::MarshalEndpoint(base::AddrPort(
            base::IPAddr::V4({203, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}),
            7000));
        break;
      default:
        body = discovery::MarshalEndpoint(base::AddrPort(base::IPAddr::V6(v6, zones[i % 4]), 7));
    }
    ASSERT_TRUE(t.h.SendControl(1, 0, ObservedMsg(body)));
    if (i % 100 == 0) t.h.Pump();
  }
  t.h.Pump();
  size_t flood_bytes = 0;
  for (const std::string& l : t.h.Logs(0)) flood_bytes += l.size();
  flood_bytes -= log_bytes;
  EXPECT_LE(flood_bytes, 1u << 20);
  size_t unprintable = 0;
  for (const std::string& l : t.h.Logs(0)) {
    unprintable += std::any_of(l.begin(), l.end() - 1, [](unsigned char c) {
      return c < 0x20 || c >= 0x7f;
    });
  }
  EXPECT_EQ(unprintable, 0u);
  // No zone got in, n1 holds one public entry, and the real endpoint (two peers report it)
  // comes first.
  std::vector<base::AddrPort> adv = t.Advertised();
  ASSERT_EQ(adv.size(), 2u);
  EXPECT_EQ(adv[0], t.h.node(0).addr);
  EXPECT_TRUE(adv[1].addr().Is4()) << adv[1].String();
  // Every round still sends the own record (nothing is over the budget), and n2 keeps node 0's
  // real endpoint.
  t.h.ClearSent();
  for (int i = 0; i < 61; i++) t.h.Step();
  EXPECT_EQ(t.h.CountLogs(0, {"dropping gossip record over the relay budget"}), 0u);
  EXPECT_EQ(t.h.node(2).table->Candidates(t.h.node(0).pub).front(), t.h.node(0).addr);
  EXPECT_TRUE(t.h.Up(0, 2) && t.h.Up(2, 0));
  // Once n1 stops, its entry goes and the record is the real endpoint alone again.
  EXPECT_EQ(t.Advertised(), std::vector<base::AddrPort>{t.h.node(0).addr});
}

// A member keeps telling a node it is at made-up endpoints (poisoning). The node advertises at
// most one of them per family and scope, its honest peers keep their configured and working
// endpoints for it, and node and peers stay on their direct paths.
TEST(ControlTest, APoisoningMemberCannotCutANodeOffItsHonestPeers) {
  Reporters t(4);  // n3 poisons node 0; n1 and n2 are honest
  t.h.ConnectAll();
  for (int s = 0; s < 300; s++) {
    for (int k = 0; k < 8; k++) {
      const uint8_t b = static_cast<uint8_t>(s * 8 + k);
      const base::AddrPort fakes[] = {
          base::AddrPort(base::IPAddr::V4({198, 18, static_cast<uint8_t>(s), b}), 7000),
          base::AddrPort(base::IPAddr::V4({10, 99, static_cast<uint8_t>(s), b}), 7000),
          base::AddrPort(base::IPAddr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0,
                                           static_cast<uint8_t>(s), b}),
                         7000)};
      ASSERT_TRUE(t.h.SendControl(3, 0, ObservedMsg(fakes[k % 3])));
    }
    t.h.Step();
    size_t fake = 0;
    for (const base::AddrPort& ep : t.Advertised()) fake += ep != t.h.node(0).addr;
    ASSERT_LE(fake, 3u) << "at " << s << " s";
    ASSERT_EQ(t.Advertised().front(), t.h.node(0).addr) << "at " << s << " s";
  }
  for (size_t honest : {1, 2}) {
    SCOPED_TRACE(honest);
    EXPECT_TRUE(t.h.Up(0, honest) && t.h.Up(honest, 0));
    EXPECT_EQ(t.h.PeerStatusOf(honest, 0).path, "direct");
    EXPECT_EQ(t.h.node(honest).table->Candidates(t.h.node(0).pub).front(), t.h.node(0).addr);
  }
}

TEST(ControlTest, AdvertisedListIsMappedThenObservedThenLocalWithoutRepeats) {
  Pair t;
  Manager& m = t.h.mgr(1);
  t.h.SetInterfaceAddrs(1, {Iface("192.168.1.20", 24), Iface("10.0.0.9", 8)});
  m.SetMappedEndpoint(EP("198.51.100.7:7001"));
  t.Send(ObservedMsg(EP("192.168.1.20:7000")));
  t.Send(ObservedMsg(EP("203.0.113.5:7000")));
  struct Case {
    const char* name;
    uint16_t listen_port;
    base::AddrPort mapped;
    std::vector<base::AddrPort> want;
  } cases[] = {
      {"without a listen port no local endpoints",
       0,
       EP("198.51.100.7:7001"),
       {EP("198.51.100.7:7001"), EP("203.0.113.5:7000"), EP("192.168.1.20:7000")}},
      // The local 192.168.1.20:7000 equals the observed private endpoint and is not repeated.
      {"mapped, public, private, local",
       7000,
       EP("198.51.100.7:7001"),
       {EP("198.51.100.7:7001"), EP("203.0.113.5:7000"), EP("192.168.1.20:7000"),
        EP("10.0.0.9:7000")}},
      {"mapping lost",
       7000,
       base::AddrPort(),
       {EP("203.0.113.5:7000"), EP("192.168.1.20:7000"), EP("10.0.0.9:7000")}},
      {"mapped equals an observed endpoint",
       7000,
       EP("203.0.113.5:7000"),
       {EP("203.0.113.5:7000"), EP("192.168.1.20:7000"), EP("10.0.0.9:7000")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.SetListenPort(c.listen_port);
    m.SetMappedEndpoint(c.mapped);
    EXPECT_EQ(m.AdvertisedEndpointsForTest(), c.want);
  }
}

// The mapping answer comes from whoever answers on the LAN: one naming an address nobody can
// reach the node at never goes into its record; the mapping it had stays.
TEST(ControlTest, AMappedEndpointNobodyCanReachIsRefused) {
  Pair t;
  Manager& m = t.h.mgr(1);
  m.SetMappedEndpoint(EP("198.51.100.7:7001"));
  for (const char* bad : {"127.0.0.1:7001", "[::1]:7001", "0.0.0.0:7001", "224.0.0.1:7001",
                          "169.254.0.1:7001", "[fe80::1%eth0]:7001", "[fd12::1]:7001",
                          "255.255.255.255:7001", "198.51.100.8:0"}) {
    SCOPED_TRACE(bad);
    m.SetMappedEndpoint(EP(bad));
    EXPECT_EQ(m.AdvertisedEndpointsForTest(), std::vector<base::AddrPort>{EP("198.51.100.7:7001")});
  }
  EXPECT_EQ(t.h.CountLogs(1, {"router port mapping refused: not a reachable address"}), 1u);
  m.SetMappedEndpoint(EP("[2001:db8::7]:7001"));
  EXPECT_EQ(m.AdvertisedEndpointsForTest(), std::vector<base::AddrPort>{EP("[2001:db8::7]:7001")});
}

// Node 0's rounds, as the number of observed reports it sends in each of `steps` passes.
std::vector<size_t> RoundsPerStep(ManagerHarness& h, int steps,
                                  const std::function<void(int)>& before_step = nullptr) {
  std::vector<size_t> out;
  for (int i = 0; i < steps; i++) {
    if (before_step) before_step(i);
    h.ClearSent();
    h.Step();
    out.push_back(Reports(h.Sent(), 0));
  }
  return out;
}

TEST(GossipScheduleTest, RoundsEvery30sAndEarlyRoundsNoSoonerThan5sAfterTheLast) {
  ManagerHarness h({"alpha", "beta"});
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  // t=1: the first pass runs a round at once. The endpoint beta reports in its own first round
  // is alpha's first observed one, which asks for an early round at t=6.
  EXPECT_EQ(RoundsPerStep(h, 8), (std::vector<size_t>{1, 0, 0, 0, 0, 1, 0, 0}));
  // t=8, 2 s after the round: a new mapped endpoint, set twice, logs once and asks for one early
  // round, which runs at t=11, 5 s after the last; the next regular one 30 s after that.
  h.mgr(0).SetMappedEndpoint(EP("198.51.100.7:7001"));
  h.mgr(0).SetMappedEndpoint(EP("198.51.100.7:7001"));
  EXPECT_EQ(h.CountLogs(0, {"INFO router port mapping advertised", "endpoint=198.51.100.7:7001"}),
            1u);
  std::vector<size_t> want(33, 0);
  want[2] = want[32] = 1;
  EXPECT_EQ(RoundsPerStep(h, 33), want);  // t=9..41
  // t=51, 10 s after the last round: requests (several coalesce into one) make the next pass
  // run a round.
  for (int i = 0; i < 10; i++) h.Step();
  h.mgr(0).SetMappedEndpoint(EP("198.51.100.7:7002"));
  h.mgr(0).SetMappedEndpoint(base::AddrPort());
  EXPECT_EQ(h.CountLogs(0, {"INFO router port mapping lost; no longer advertised"}), 1u);
  EXPECT_EQ(RoundsPerStep(h, 6), (std::vector<size_t>{1, 0, 0, 0, 0, 0}));
}

TEST(GossipScheduleTest, ANewSessionAsksForAnEarlyRound) {
  // gamma is known to alpha without an endpoint, so it joins when gamma itself connects.
  ManagerHarness h({"alpha", "beta", "gamma"}, [](size_t i, std::vector<config::Peer>& peers) {
    if (i == 0) peers[1].Endpoints.clear();
  });
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(0, 1));
  EXPECT_EQ(RoundsPerStep(h, 3), (std::vector<size_t>{1, 0, 0}));  // t=1..3
  // t=3: gamma's session with alpha is installed; alpha's early round runs at t=6, not before.
  h.mgr(2).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(0, 2));
  EXPECT_EQ(RoundsPerStep(h, 4), (std::vector<size_t>{0, 0, 2, 0}));  // t=4..7, two peers now
}

TEST(GossipScheduleTest, OnlyTheFirstObservedEndpointOfEachScopeAsksForAnEarlyRound) {
  ManagerHarness h({"alpha", "beta"});
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(RoundsPerStep(h, 8), (std::vector<size_t>{1, 0, 0, 0, 0, 1, 0, 0}));  // t=1..8
  // t=8: another public endpoint waits for the regular round at t=36.
  ASSERT_TRUE(h.SendControl(1, 0, ObservedMsg(EP("203.0.113.9:7000"))));
  h.Pump();
  std::vector<size_t> want(28, 0);
  want[27] = 1;
  EXPECT_EQ(RoundsPerStep(h, 28), want);  // t=9..36
  // t=36, after the round: the first private one asks for an early round at t=41.
  ASSERT_TRUE(h.SendControl(1, 0, ObservedMsg(EP("10.0.0.1:7000"))));
  h.Pump();
  EXPECT_EQ(RoundsPerStep(h, 5), (std::vector<size_t>{0, 0, 0, 0, 1}));  // t=37..41
}

TEST(GossipScheduleTest, NewEndpointsOfAMemberArePassedOnAtTheNextPass) {
  // beta and gamma know only alpha; alpha knows neither's endpoint.
  ManagerHarness h({"alpha", "beta", "gamma"}, [](size_t i, std::vector<config::Peer>& peers) {
    for (config::Peer& p : peers) {
      if (i == 0 || p.Name != "alpha") p.Endpoints.clear();
    }
  });
  h.ConnectAll();
  // t=1: everyone's first round brings back its first observed endpoint; t=6: the early rounds
  // sign beta's and gamma's first records and tell alpha at once; t=7: alpha's next pass passes
  // them on (at a round's pace not before t=11, at the regular pace not before t=61).
  int t = 0;
  while (!HasCandidate(h, 2, 1, h.node(1).addr) && t < 61) {
    h.Step();
    t++;
  }
  EXPECT_EQ(t, 7);
  EXPECT_TRUE(HasCandidate(h, 1, 2, h.node(2).addr));
  // News brings no round forward: regular rounds only, at t=36, 66.
  EXPECT_EQ(RoundsPerStep(h, 60), [] {
    std::vector<size_t> want(60, 0);
    want[28] = want[58] = 2;
    return want;
  }());  // t=12..71
}

// Node 0 ("alpha") passes node 2 ("gamma") records about node 1 ("beta"), made up by the test.
struct GossipFixture {
  ManagerHarness h{{"alpha", "beta", "gamma"}};
  const identity::PrivateKey& alpha_priv = h.node(0).priv;
  const identity::PrivateKey& beta_priv = h.node(1).priv;
  const identity::PublicKey& beta = h.node(1).pub;
  GossipFixture() {
    h.mgr(0).Connect();  // sessions alpha-beta and alpha-gamma; no maintenance pass runs
    h.Pump();
    EXPECT_TRUE(h.Up(0, 1) && h.Up(0, 2));
  }
  void Send(const std::vector<uint8_t>& msg) {
    ASSERT_TRUE(h.SendControl(0, 2, msg));
    h.Pump();
    h.clock().Advance(10s);  // past the log throttle, so every refusal shows its line
  }
  void Send(const std::vector<discovery::SignedRecord>& records) { Send(GossipMsg(records)); }
  bool Known(const char* ep) { return HasCandidate(h, 2, 1, EP(ep)); }
  uint64_t drops() { return h.mgr(2).SigDrops(); }
  size_t Refusals(const char* reason) {
    return h.CountLogs(2, {"dropping unverifiable/stale signed record",
                           std::string("reason=\"") + reason + "\""});
  }
};

TEST(GossipTest, OnlyVerifiedNewerRecordsOfConfiguredSubjectsAreAccepted) {
  GossipFixture f;
  const discovery::SignedRecord first =
      Record(f.beta_priv, f.beta, {EP("198.51.100.1:7000")}, 1100);
  f.Send({first});
  EXPECT_TRUE(f.Known("198.51.100.1:7000"));
  EXPECT_EQ(f.drops(), 0u);
  const uint64_t checks = f.h.mgr(2).SigChecks();
  // A copy of the record held, as every peer passes on each round, is no refusal and costs no
  // check; nor does a genuine record a little older, as a peer that got the newer one later
  // passes on. The same statement signed again (a new signature) is another record with an
  // equal stamp.
  f.Send({first});
  f.Send({Record(f.beta_priv, f.beta, {EP("198.51.100.9:7000")}, 1000)});
  EXPECT_EQ(f.drops(), 0u);
  EXPECT_EQ(f.Refusals("stale timestamp"), 0u);
  EXPECT_EQ(f.h.mgr(2).SigChecks(), checks);
  EXPECT_FALSE(f.Known("198.51.100.9:7000"));

  struct Case {
    const char* name;
    discovery::SignedRecord record;
    const char* endpoint;  // of the record; must not reach the table
    const char* reason;
  } refused[] = {
      {"equal stamp, signed again", Record(f.beta_priv, f.beta, {EP("198.51.100.1:7000")}, 1100),
       "198.51.100.1:7000", "stale timestamp"},
      {"equal stamp, other endpoints",
       Record(f.beta_priv, f.beta, {EP("198.51.100.2:7000")}, 1100), "198.51.100.2:7000",
       "stale timestamp"},
      {"replayed record older than any lag", Record(f.beta_priv, f.beta, {EP("198.51.100.3:7000")}, 50),
       "198.51.100.3:7000", "stale timestamp"},
      {"signed by another member", Record(f.alpha_priv, f.beta, {EP("198.51.100.4:7000")}, 1300),
       "198.51.100.4:7000", "bad signature"},
  };
  uint64_t want_drops = 0;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const size_t lines = f.Refusals(c.reason);
    f.Send({c.record});
    EXPECT_EQ(f.drops(), ++want_drops);
    EXPECT_EQ(f.Refusals(c.reason), lines + 1);
    if (std::string(c.endpoint) != "198.51.100.1:7000") {
      EXPECT_FALSE(f.Known(c.endpoint));
    }
  }
  EXPECT_EQ(f.h.CountLogs(2, {"INFO dropping unverifiable/stale signed record",
                              "total=" + std::to_string(want_drops)}),
            1u);
  // Only the record that could replace the held one was checked.
  EXPECT_EQ(f.h.mgr(2).SigChecks(), checks + 1);

  // Altering a genuine record's endpoints or stamp breaks its signature. A message is not
  // checked past its first bad signature: the rest of it is dropped unchecked.
  discovery::SignedRecord altered = Record(f.beta_priv, f.beta, {EP("198.51.100.5:7000")}, 1400);
  altered.Endpoints = {EP("198.51.100.6:7000")};
  discovery::SignedRecord restamped =
      Record(f.beta_priv, f.beta, {EP("198.51.100.1:7000")}, 1100);
  restamped.TS = Stamp(1500);
  f.Send({restamped});
  EXPECT_EQ(f.drops(), want_drops += 1);
  f.Send({altered, restamped});
  EXPECT_EQ(f.drops(), want_drops += 1);
  EXPECT_EQ(f.h.mgr(2).SigUncheckedDrops(), 1u);
  EXPECT_FALSE(f.Known("198.51.100.6:7000"));

  // The forged records (stamps 1300 to 1500) replaced nothing: a genuine record stamped 1200 is
  // still newer than the one held, and is taken in the same batch as a refused one after it.
  f.Send({Record(f.beta_priv, f.beta, {EP("198.51.100.8:7000"), EP("[2001:db8::8]:7000")}, 1200),
          Record(f.alpha_priv, f.beta, {EP("198.51.100.7:7000")}, 1600)});
  EXPECT_EQ(f.drops(), want_drops += 1);
  EXPECT_TRUE(f.Known("198.51.100.8:7000"));
  EXPECT_TRUE(f.Known("[2001:db8::8]:7000"));
  EXPECT_FALSE(f.Known("198.51.100.7:7000"));
}

TEST(GossipTest, RecordsOfUnconfiguredSubjectsAndOwnRecordsAreDroppedUncounted) {
  GossipFixture f;
  identity::PrivateKey stranger;
  stranger.bytes.fill(0x77);
  const identity::PublicKey stranger_pub = *stranger.Public();
  f.Send({Record(stranger, stranger_pub, {EP("198.51.100.9:7000")}, 100)});
  // gamma's own record, passed back to it.
  f.Send({Record(f.h.node(2).priv, f.h.node(2).pub, {EP("198.51.100.10:7000")}, 100)});
  EXPECT_EQ(f.drops(), 0u);
  EXPECT_EQ(f.Refusals("unwhitelisted subject"), 2u);
  EXPECT_EQ(f.h.CountLogs(2, {"DEBUG dropping unverifiable/stale signed record"}), 2u);
  EXPECT_TRUE(f.h.node(2).table->Candidates(stranger_pub).empty());
}

TEST(GossipTest, MalformedControlMessagesNeverCrashNorEvictAGoodRecord) {
  GossipFixture f;
  const discovery::SignedRecord good = Record(f.beta_priv, f.beta, {EP("198.51.100.1:7000")}, 100);
  f.Send({good});
  ASSERT_TRUE(f.Known("198.51.100.1:7000"));

  const std::vector<uint8_t> batch = GossipMsg({good});
  std::vector<std::vector<uint8_t>> bad = {
      {kCtrlGossip},
      {kCtrlGossip, 0x01, 0x01},  // 257 records announced
      {kCtrlGossip, 0x00, 0x02},  // 2 announced, none there
  };
  // Two announced, one there; and every truncation of a good batch.
  std::vector<uint8_t> two = batch;
  two[2] = 2;
  bad.push_back(two);
  for (size_t n = 1; n < batch.size(); n++) {
    bad.emplace_back(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Random bodies for every sub-type.
  std::mt19937 rng(5);
  for (int i = 0; i < 800; i++) {
    std::vector<uint8_t> m(1 + rng() % 300);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    m[0] = static_cast<uint8_t>(i % 8);
    bad.push_back(std::move(m));
  }
  for (const auto& m : bad) {
    ASSERT_TRUE(f.h.SendControl(0, 2, m));
  }
  f.h.Pump();
  EXPECT_EQ(f.drops(), 0u);
  EXPECT_TRUE(f.h.Up(2, 0));
  EXPECT_TRUE(f.Known("198.51.100.1:7000"));
  // The good record is still the one held: a copy of it is skipped, another record with its
  // stamp is stale, a later one is taken.
  f.Send({good});
  EXPECT_EQ(f.drops(), 0u);
  f.Send({Record(f.beta_priv, f.beta, {EP("198.51.100.9:7000")}, 100)});
  EXPECT_EQ(f.drops(), 1u);
  f.Send({Record(f.beta_priv, f.beta, {EP("198.51.100.2:7000")}, 101)});
  EXPECT_EQ(f.drops(), 1u);
  EXPECT_TRUE(f.Known("198.51.100.2:7000"));
}

// The three members of a star: beta and gamma are configured with each other's keys but only
// with alpha's endpoint, and alpha has no endpoint for either of them.
ManagerHarness Star() {
  return ManagerHarness({"alpha", "beta", "gamma"}, [](size_t i, std::vector<config::Peer>& peers) {
    for (config::Peer& p : peers) {
      if (i == 0 || p.Name != "alpha") p.Endpoints.clear();
    }
  });
}

TEST(GossipTest, MembersFindEachOtherThroughRecordsRelayedByACommonPeer) {
  ManagerHarness h = Star();
  h.ConnectAll();
  ASSERT_TRUE(h.Up(1, 0) && h.Up(2, 0));
  ASSERT_FALSE(h.Up(1, 2));

  const base::AddrPort beta_addr = h.node(1).addr, gamma_addr = h.node(2).addr;
  ASSERT_TRUE(h.RunUntil([&] { return HasCandidate(h, 2, 1, beta_addr); }, 120));
  EXPECT_TRUE(HasCandidate(h, 1, 2, gamma_addr));
  EXPECT_EQ(h.CountLogs(2, {"INFO learned observed endpoint", "endpoint=192.0.2.3:51820",
                            "scope=public"}),
            1u);

  // Once every peer has had every record (news goes to each peer at most once a second, so the
  // last of it may still be on its way for a pass or two), a round sends each peer its observed
  // report (and the odd keepalive), no records and no vouches.
  h.ClearSent();
  for (int i = 0; i < 3; i++) h.Step();
  std::vector<Packet> since_found = h.Sent();
  h.ClearSent();
  for (int i = 0; i < 30; i++) h.Step();
  const auto sent = h.Sent();
  for (size_t to : {1u, 2u}) {
    const std::vector<size_t> sizes = DataSizes(sent, 0, to);
    EXPECT_FALSE(sizes.empty());
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(),
                            [](size_t n) { return n <= kObservedFrameSize; }))
        << ::testing::PrintToString(sizes);
  }

  // gamma reaches beta directly, at the endpoint beta advertised: the initiation it made when
  // its session with alpha came up (offered through alpha, which does not relay) is retried
  // there once the endpoint is known.
  ASSERT_TRUE(h.RunUntil([&] { return h.Up(2, 1); }, 10));
  for (const Packet& p : h.Sent()) since_found.push_back(p);
  bool direct_init = false;
  for (const Packet& p : since_found) {
    direct_init = direct_init || (p.type() == wire::kTypeHandshakeInit && p.from == 2 &&
                                  p.to_addr == beta_addr);
  }
  EXPECT_TRUE(direct_init);
  auto ping = testing::IPv6Packet(h.node(2).overlay, h.node(1).overlay, kProtoICMPv6,
                                  testing::ICMPv6Payload(128, 8));
  h.mgr(2).HandleTUN(ping);
  h.Pump();
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{ping});
  const status::PeerStatus ps = h.PeerStatusOf(2, 1);
  EXPECT_EQ(ps.path, "direct");
  EXPECT_EQ(ps.endpoint, beta_addr.String());
}

TEST(GossipTest, ANodeWithNothingToAdvertiseStillPassesRecordsOn) {
  ManagerHarness h = Star();
  // alpha never hears how others see it, and has no mapped or local endpoint.
  h.SetFilter([](const Packet& p) {
    const bool report = p.type() == wire::kTypeData && p.bytes.size() == kObservedFrameSize;
    return p.to == 0 && report ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  ASSERT_TRUE(h.RunUntil([&] { return HasCandidate(h, 2, 1, h.node(1).addr); }, 120));
  EXPECT_EQ(h.CountLogs(0, {"learned observed endpoint"}), 0u);
  EXPECT_TRUE(h.mgr(0).AdvertisedEndpointsForTest().empty());
  // gamma knows alpha only from its configuration.
  EXPECT_EQ(h.node(2).table->Candidates(h.node(0).pub),
            std::vector<base::AddrPort>{h.node(0).addr});
}

// Only a member's record can be that large now (this node learns no zoned endpoints): one
// that passed the checks here but does not fit a batch is logged and never passed on.
TEST(GossipTest, ARecordOverTheRelayBudgetIsLoggedAndNeverSent) {
  ManagerHarness h = Star();
  h.ConnectAll();
  ASSERT_TRUE(h.RunUntil([&] { return HasCandidate(h, 2, 1, h.node(1).addr); }, 120));
  // beta signs a record of nine endpoints with long zone names (219 bytes each in a list):
  // 108 + 2 + 9 * 219 = 2081 bytes, over the 2012 that fit a batch.
  const std::string zone(200, 'z');
  std::vector<base::AddrPort> eps;
  for (int i = 1; i <= 9; i++) {
    std::array<uint8_t, 16> pub{0x20, 0x01, 0x0d, 0xb8};
    pub[15] = static_cast<uint8_t>(i);
    eps.emplace_back(base::IPAddr::V6(pub, zone), 7);
  }
  const discovery::SignedRecord big = Record(h.node(1).priv, h.node(1).pub, eps, 2'000'000'000);
  ASSERT_GT(big.WireSize(), 2012u);
  ASSERT_TRUE(h.SendControl(1, 0, GossipMsg({big})));
  h.Pump();
  h.ClearSent();
  // The next round at the latest (news brings a round forward at most once per round interval).
  for (int i = 0; i < 31; i++) h.Step();
  EXPECT_EQ(h.CountLogs(0, {"INFO dropping gossip record over the relay budget",
                            h.node(1).pub.String()}),
            1u);
  // Every frame stays within one relayable outer message, and the other records still travel.
  for (const Packet& p : h.Sent()) EXPECT_LE(p.bytes.size(), 2048u);
  EXPECT_TRUE(HasCandidate(h, 2, 1, h.node(1).addr));
  // No zoned endpoint went into a table.
  for (size_t at = 0; at < 3; at++) {
    for (size_t of = 0; of < 3; of++) {
      if (at == of) continue;
      for (const base::AddrPort& ep : h.node(at).table->Candidates(h.node(of).pub)) {
        EXPECT_TRUE(ep.addr().zone().empty()) << ep.String();
      }
    }
  }
}

// A member that changes its record every second (new endpoints each time) makes a peer pass its
// news on early at most once per round interval, not at every early round (every 5 s).
TEST(GossipScheduleTest, AMemberChangingItsRecordEverySecondBringsRoundsForwardRarely) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  h.ConnectAll();
  for (int i = 0; i < 12; i++) h.Step();  // first rounds and their early rounds are over
  const std::vector<size_t> rounds = RoundsPerStep(h, 60, [&](int i) {
    // Half a second after beta's own clock, so that its own rounds' records are newer still.
    discovery::SignedRecord r;
    r.Subject = h.node(1).pub;
    r.Endpoints = {base::AddrPort(base::IPAddr::V4({198, 51, 100, static_cast<uint8_t>(i)}), 7000)};
    r.TS = base::MakeTai64n(base::WallTime(std::chrono::seconds(1'800'000'000)) +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                h.clock().Now().time_since_epoch() + 500ms));
    r.Sig = *xeddsa::Sign(h.node(1).priv.bytes, r.SignedBytes());
    ASSERT_TRUE(h.SendControl(1, 0, GossipMsg({r})));
    h.Pump();
  });
  // Each round reports to both peers: two regular rounds and at most two early ones.
  const size_t n = std::count_if(rounds.begin(), rounds.end(), [](size_t r) { return r > 0; });
  EXPECT_LE(n, 4u);
  EXPECT_GE(n, 2u);
  EXPECT_EQ(h.mgr(0).SigDrops(), 0u);
}

// One peer floods forged records (50,000 a second for 10 s, in full batches of 17, each newer
// than the last): the signature checks it costs the flooded node stay within its budget, the
// flood is counted, and the flooded node keeps delivering another peer's packets throughout.
// Bytes of the data frames node `from` sent to anyone.
size_t DataBytes(const std::vector<Packet>& sent, size_t from) {
  size_t n = 0;
  for (const Packet& p : sent) {
    if (p.from == from && p.type() == wire::kTypeData) n += p.bytes.size();
  }
  return n;
}

std::vector<std::string> Names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.push_back("node" + std::to_string(10 + i));
  return out;
}

// An idle full mesh after convergence: what a node sends per round grows with its peers, not
// with their square (telling every peer every record each round made it n x n), and no frame
// it sends would be fragmented on a 1280-byte path.
TEST(GossipCostTest, AnIdleMeshCostsEachNodeTheSameBytesPerPeer) {
  std::vector<double> per_peer;
  for (size_t n : {4u, 8u, 16u}) {
    SCOPED_TRACE(n);
    ManagerHarness h(Names(n));
    h.ConnectAll();
    ASSERT_TRUE(h.AllUp());
    for (int i = 0; i < 130; i++) h.Step();  // converged, past the first slow refresh
    for (size_t j = 1; j < n; j++) EXPECT_TRUE(HasCandidate(h, j, 0, h.node(0).addr));
    h.ClearSent();
    for (int i = 0; i < 120; i++) h.Step();  // four rounds, two refreshes
    per_peer.push_back(static_cast<double>(DataBytes(h.Sent(), 0)) / 4 / double(n - 1));
    for (const Packet& p : h.Sent()) {
      if (p.from == 0 && p.type() == wire::kTypeData) {
        EXPECT_LE(p.bytes.size(), kGossipSendBudget + 2 + session::kFrameOverhead);
      }
    }
  }
  // The whole set a refreshed peer gets grows with n, one peer per minute: a little per peer.
  EXPECT_LT(per_peer[2], per_peer[0] * 1.5) << per_peer[0] << " " << per_peer[2];
  EXPECT_LT(per_peer[2], 400);
}

// A member whose session is new gets every record and vouch at once; a renewal of an existing
// session (a rekey) sends nothing but the handshake and brings no round forward.
TEST(GossipCostTest, ANewSessionGetsTheWholeSetARekeyNothingExtra) {
  // delta knows only alpha, and alpha knows no endpoint of delta's: delta comes in later.
  ManagerHarness h({"alpha", "beta", "gamma", "delta"},
                   [](size_t i, std::vector<config::Peer>& peers) {
                     for (config::Peer& p : peers) {
                       if ((i == 3 && p.Name != "alpha") || p.Name == "delta") {
                         p.Endpoints.clear();
                       }
                     }
                   });
  for (size_t i : {0u, 1u, 2u}) h.mgr(i).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2) && h.Up(1, 2));
  for (int i = 0; i < 20; i++) h.Step();
  // delta's first session: at its next pass alpha tells it beta's and gamma's records.
  h.mgr(3).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(3, 0));
  h.Step();
  EXPECT_TRUE(HasCandidate(h, 3, 1, h.node(1).addr));
  EXPECT_TRUE(HasCandidate(h, 3, 2, h.node(2).addr));
  EXPECT_TRUE(h.mgr(3).Candidates().empty());  // every vouch names one of its peers

  // Quiet until alpha's session with beta is renewed (120 s old), and across it: alpha sends
  // beta its observed reports and keepalives, one report per regular round, and no early round.
  for (int i = 0; i < 40; i++) {
    std::string eps;
    for (auto& e : h.mgr(0).AdvertisedEndpointsForTest()) eps += e.String() + " ";
    std::cerr << "DBG step " << i << " " << eps << " sent=" << ::testing::PrintToString(DataSizes(h.Sent(), 0, 1)) << "\n";
    h.ClearSent();
    h.Step();
  }
  h.ClearSent();
  std::vector<size_t> reports;
  int refreshed = 0;
  for (int i = 0; i < 120; i++) {
    h.ClearSent();
    h.Step();
    const std::vector<size_t> sizes = DataSizes(h.Sent(), 0, 1);
    refreshed += std::any_of(sizes.begin(), sizes.end(),
                             [](size_t n) { return n > kObservedFrameSize; });
    reports.push_back(Reports(h.Sent(), 0));
  }
  // Only the slow refresh (one peer a minute, of three) sends beta more: at most twice.
  EXPECT_LE(refreshed, 2);
  EXPECT_GE(h.CountLogs(0, {"session rekeyed", "peer=beta"}) +
                h.CountLogs(1, {"session rekeyed", "peer=alpha"}),
            1u);
  EXPECT_EQ(std::accumulate(reports.begin(), reports.end(), size_t{0}), 4u * 3);
}

// A node that follows the older way, sending every record it holds to every peer each round,
// re-signing its own each time, is understood: its copies are neither checked again nor counted
// as refusals, and what it sent is not sent back to it.
TEST(GossipCostTest, AFullRoundSenderStillInteroperates) {
  GossipFixture f;
  const discovery::SignedRecord beta =
      Record(f.beta_priv, f.beta, {EP("198.51.100.2:7000")}, 100);  // beta has not changed
  // It passes gamma's own record back to gamma too.
  const discovery::SignedRecord own =
      Record(f.h.node(2).priv, f.h.node(2).pub, {EP("198.51.100.3:7000")}, 100);
  for (int64_t round = 0; round < 4; round++) {
    const discovery::SignedRecord alpha =
        Record(f.alpha_priv, f.h.node(0).pub, {EP("198.51.100.1:7000")}, 100 + 30 * round);
    const uint64_t checks = f.h.mgr(2).SigChecks();
    f.Send(std::vector<discovery::SignedRecord>{alpha, beta, own});
    f.Send(std::vector<discovery::SignedRecord>{alpha, beta, own});  // a copy
    EXPECT_EQ(f.h.mgr(2).SigChecks() - checks, round == 0 ? 2u : 1u);
  }
  EXPECT_EQ(f.drops(), 0u);
  EXPECT_TRUE(f.Known("198.51.100.2:7000"));
  // gamma's next passes do not send alpha beta's record back: alpha had it (alpha would take
  // it, holding no record of beta's).
  f.h.Step();
  f.h.Step();
  EXPECT_FALSE(HasCandidate(f.h, 0, 1, EP("198.51.100.2:7000")));
}

TEST(SigCheckTest, AFloodOfForgedRecordsCostsNoMoreThanTheSendersBudget) {
  ManagerHarness h({"mallory", "target", "bob"});
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  const identity::PublicKey& bob = h.node(2).pub;
  const auto ping = testing::IPv6Packet(h.node(2).overlay, h.node(1).overlay, kProtoICMPv6,
                                        testing::ICMPv6Payload(128, 56));
  // The forgeries claim to be bob's (a configured subject) and are signed by mallory.
  std::vector<discovery::SignedRecord> batch;
  for (int i = 0; i < 17; i++) {
    batch.push_back(Record(h.node(0).priv, bob, {EP("203.0.113.66:7000")}, 0));
  }
  const uint64_t checks_before = h.mgr(1).SigChecks();
  int64_t t = 3'000'000'000;
  constexpr int kSteps = 100;  // 10 s in steps of 100 ms
  constexpr int kMessagesPerStep = 50'000 / 10 / 17;
  size_t delivered = 0;
  for (int step = 0; step < kSteps; step++) {
    for (int m = 0; m < kMessagesPerStep; m++) {
      for (discovery::SignedRecord& r : batch) r.TS = Stamp(++t);  // newer each time
      ASSERT_TRUE(h.SendControl(0, 1, GossipMsg(batch)));
      // Between the forged messages: bob's packet through the flooded node's receive path.
      if (m % 50 == 0) {
        h.ClearDelivered(1);
        h.mgr(2).HandleTUN(ping);
        h.Pump();
        delivered += h.Delivered(1).size();
      }
    }
    h.Pump();
    h.clock().Advance(100ms);
  }
  const uint64_t checks = h.mgr(1).SigChecks() - checks_before;
  const auto budget = static_cast<uint64_t>(kSigCheckBurst + kSigChecksPerSecond * 10.1);
  EXPECT_LE(checks, budget);
  EXPECT_GT(checks, 0u);
  // One bad signature per checked message, the rest of it and everything over the budget
  // dropped unchecked.
  EXPECT_EQ(h.mgr(1).SigDrops(), checks);
  EXPECT_EQ(h.mgr(1).SigUncheckedDrops() + checks,
            static_cast<uint64_t>(kSteps) * kMessagesPerStep * 17);
  EXPECT_EQ(h.CountLogs(1, {"dropping signed statements over the peer's signature-check budget",
                            "peer=mallory"}),
            1u);  // throttled: the first step of the flood and no other within 10 s
  EXPECT_EQ(delivered, static_cast<size_t>(kSteps) * ((kMessagesPerStep + 49) / 50));
  EXPECT_FALSE(HasCandidate(h, 1, 2, EP("203.0.113.66:7000")));
  EXPECT_TRUE(h.Up(1, 0) && h.Up(1, 2));

  // bob's own records still get through: the budget is mallory's alone.
  ASSERT_TRUE(h.SendControl(
      2, 1, GossipMsg({Record(h.node(2).priv, bob, {EP("198.51.100.77:7000")}, ++t)})));
  h.Pump();
  EXPECT_TRUE(HasCandidate(h, 1, 2, EP("198.51.100.77:7000")));
}

// The budget is made for honest meshes: a member through which this node hears of 400 others
// (a hub every other member reaches this node through) passes on 400 new records in a round and
// again at an early round 5 s later, and every one of them is checked and taken.
TEST(SigCheckTest, AMemberPassingOnTheNewRecordsOfHundredsOfOthersStaysWithinItsBudget) {
  constexpr size_t kMembers = 400;
  std::vector<identity::PrivateKey> members(kMembers);
  for (size_t i = 0; i < kMembers; i++) {
    std::mt19937 rng(static_cast<uint32_t>(5000 + i));
    for (auto& b : members[i].bytes) b = static_cast<uint8_t>(rng());
  }
  ManagerHarness h({"hub", "target"}, [&](size_t i, std::vector<config::Peer>& peers) {
    if (i != 1) return;
    for (size_t m = 0; m < kMembers; m++) {
      config::Peer p;
      p.Name = "m" + std::to_string(m);
      p.PubKey = members[m].Public()->String();
      peers.push_back(std::move(p));
    }
  });
  h.ConnectAll();
  ASSERT_TRUE(h.Up(1, 0));
  for (int round = 0; round < 2; round++) {
    std::vector<discovery::SignedRecord> records;
    for (size_t m = 0; m < kMembers; m++) {
      const auto ep = base::AddrPort(
          base::IPAddr::V4({10, static_cast<uint8_t>(round), static_cast<uint8_t>(m >> 8),
                            static_cast<uint8_t>(m)}),
          7000);
      records.push_back(Record(members[m], *members[m].Public(), {ep}, 1000 + round));
    }
    for (size_t at = 0; at < kMembers; at += 17) {
      const auto end = std::min(kMembers, at + 17);
      ASSERT_TRUE(h.SendControl(0, 1, GossipMsg({records.begin() + at, records.begin() + end})));
    }
    h.Pump();
    h.clock().Advance(kGossipEarlySpacing);
  }
  EXPECT_EQ(h.mgr(1).SigUncheckedDrops(), 0u);
  EXPECT_EQ(h.mgr(1).SigDrops(), 0u);
  EXPECT_EQ(h.mgr(1).SigChecks(), 2 * kMembers);
  for (size_t m = 0; m < kMembers; m += 57) {
    const auto ep = base::AddrPort(
        base::IPAddr::V4({10, 1, static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)}), 7000);
    const auto c = h.node(1).table->Candidates(*members[m].Public());
    EXPECT_NE(std::find(c.begin(), c.end(), ep), c.end()) << m;
  }
}

}  // namespace
}  // namespace veln::peer
