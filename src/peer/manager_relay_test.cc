// Relaying with real managers on the harness: the relay's forwarding and its refusals, the rate
// limiter and the throttle with their counters, the relayed path and its word, the escalation
// schedule, and the end of a relayed session when the relay goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "peer/manager.h"
#include "peer/relay.h"
#include "peer/testpackets.h"
#include "status/status.h"
#include "testing/manager_harness.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::ManagerHarness;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;

// A relay-forward frame of a handshake initiation as the relayed node sends it: the data-frame
// overhead (32), kind and sub-type (2), the destination key (32) and the initiation without mac1
// (8 + 108).
constexpr size_t kRelayedInitFrame = session::kFrameOverhead + 2 + 32 + wire::kInitHeaderSize + 108;

std::vector<uint8_t> Echo(const ManagerHarness::Node& from, const ManagerHarness::Node& to,
                          size_t size = 100) {
  return testing::IPv6Packet(from.overlay, to.overlay, kProtoICMPv6,
                             testing::ICMPv6Payload(128, size - kIPv6HeaderSize - 4));
}

// An outer message of `size` bytes with the given type byte that no one can authenticate: a data
// frame for an index nobody owns, or a handshake message whose Noise part does not decode.
std::vector<uint8_t> Bogus(uint8_t type, size_t size, uint32_t index = 0xdead) {
  std::vector<uint8_t> m(size, 0x5a);
  if (type == wire::kTypeData && size >= wire::kDataHeaderSize) {
    wire::PutDataHeader(m, index, 7);
  } else if (!m.empty()) {
    m[0] = type;
  }
  return m;
}

// Nodes on the harness with some of them relaying and some pairs unable to reach each other
// directly (their datagrams and link frames are dropped).
struct Lab {
  std::vector<std::string> names;
  std::set<std::pair<size_t, size_t>> cut;
  ManagerHarness h;

  Lab(std::vector<std::string> node_names, std::set<size_t> relays,
      std::vector<std::pair<size_t, size_t>> cuts = {{1, 2}}, int64_t rate = 0,
      int64_t rate_per_peer = 0,
      std::function<void(size_t, std::vector<config::Peer>&)> configure = nullptr,
      std::function<void(Manager::Options&)> options = nullptr)
      : names(node_names),
        h(std::move(node_names), std::move(configure),
          [&](size_t i, Manager::Options& o) {
            if (options) options(o);
            if (!relays.contains(i)) return;
            o.relay = true;
            o.relay_rate = rate;
            o.relay_rate_per_peer = rate_per_peer;
          }) {
    for (auto [a, b] : cuts) Cut(a, b);
    h.SetFilter([this](const Packet& p) {
      return cut.contains({p.from, p.to}) ? Verdict::kDrop : Verdict::kPass;
    });
  }
  void Cut(size_t a, size_t b) {
    cut.insert({a, b});
    cut.insert({b, a});
  }
  void Isolate(size_t a) {
    for (size_t b = 0; b < h.size(); b++) {
      if (b != a) Cut(a, b);
    }
  }
  void Heal() { cut.clear(); }

  std::string Path(size_t i, size_t j) { return h.PeerStatusOf(i, j).path; }
  // Data frames node `from` sent to node `to` since the last ClearSent, by size.
  std::vector<size_t> Frames(size_t from, size_t to) {
    std::vector<size_t> out;
    for (const Packet& p : h.Sent()) {
      if (p.from == from && p.to == to && p.type() == wire::kTypeData) out.push_back(p.bytes.size());
    }
    return out;
  }
  size_t FramesOfSize(size_t from, size_t to, size_t size) {
    std::vector<size_t> f = Frames(from, to);
    return std::count(f.begin(), f.end(), size);
  }
  // Node `from` asks the relay `via` to forward `msg` to node `to`.
  void Forward(size_t from, size_t via, const identity::PublicKey& to,
               std::span<const uint8_t> msg) {
    ASSERT_TRUE(h.SendControl(from, via, buildRelayFrame(kCtrlRelayFwd, to, msg)));
    h.Pump();
  }
};

// The datagram a relay sends to the destination for an outer message of `n` bytes.
constexpr size_t RelayedDatagram(size_t n) { return session::kFrameOverhead + 2 + 32 + n; }

TEST(RelayTest, TwoPeersThatCannotMeetTalkThroughARelay) {
  Lab lab({"alpha", "beta", "gamma"}, {0});
  auto& h = lab.h;
  h.ConnectAll();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2));
  EXPECT_EQ(h.PeerStatusOf(1, 2).state, "handshaking");

  // The first pass 1 s after the initiations offers them through alpha.
  h.Step();
  ASSERT_TRUE(h.Up(1, 2) && h.Up(2, 1));
  EXPECT_EQ(lab.Path(1, 2), "relay(alpha)");
  EXPECT_EQ(lab.Path(2, 1), "relay(alpha)");
  EXPECT_EQ(lab.Path(1, 0), "direct");
  EXPECT_EQ(h.CountLogs(1, {"DEBUG escalating handshake via relay peers", "peer=gamma"}), 1u);
  EXPECT_EQ(h.CountLogs(1, {"INFO path changed", "peer=gamma", "from=direct", "to=relay(alpha)"}),
            1u);
  EXPECT_EQ(h.CountLogs(1, {"INFO session established", "peer=gamma", "path=relay(alpha)"}), 1u);
  const std::string json = status::EncodeStatus(h.mgr(1).Status());
  EXPECT_NE(json.find(R"("name":"gamma")"), std::string::npos);
  EXPECT_NE(json.find(R"x("path":"relay(alpha)")x"), std::string::npos);

  // Packets both ways, up to the IPv6 minimum MTU; a larger one is answered with a
  // packet-too-big instead of being sent.
  for (size_t size : {100, 1280}) {
    SCOPED_TRACE(size);
    h.ClearSent();
    auto there = Echo(h.node(1), h.node(2), size);
    auto back = Echo(h.node(2), h.node(1), size);
    h.mgr(1).HandleTUN(there);
    h.mgr(2).HandleTUN(back);
    h.Pump();
    EXPECT_EQ(h.Delivered(2).back(), there);
    EXPECT_EQ(h.Delivered(1).back(), back);
    // Everything went through alpha, as data frames of its sessions.
    EXPECT_EQ(lab.FramesOfSize(0, 2, RelayedDatagram(size + 1 + session::kFrameOverhead)), 1u);
    EXPECT_EQ(lab.FramesOfSize(0, 1, RelayedDatagram(size + 1 + session::kFrameOverhead)), 1u);
    EXPECT_TRUE(lab.Frames(1, 2).empty());
  }
  h.ClearDelivered(1);
  h.mgr(1).HandleTUN(Echo(h.node(1), h.node(2), 1281));
  EXPECT_EQ(h.PeerStatusOf(1, 2).tx_clamped, 1u);
  ASSERT_EQ(h.Delivered(1).size(), 1u);
  EXPECT_EQ(h.Delivered(1)[0][40], kICMPv6PacketTooBig);

  // The session keeps itself alive through the relay.
  for (int i = 0; i < 200; i++) h.Step();
  EXPECT_TRUE(h.Up(1, 2) && h.Up(2, 1));
  EXPECT_EQ(lab.Path(1, 2), "relay(alpha)");
  EXPECT_LT(h.PeerStatusOf(1, 2).last_recv_age, 30s);
  EXPECT_EQ(h.mgr(0).RelayDrops(), 0u);
}

TEST(RelayTest, ANodeWithoutRelayForwardsNothingAndCountsNothing) {
  Lab lab({"alpha", "beta", "gamma"}, {});
  auto& h = lab.h;
  h.ConnectAll();
  for (int i = 0; i < 40; i++) h.Step();
  EXPECT_EQ(h.PeerStatusOf(1, 2).state, "handshaking");
  EXPECT_EQ(h.PeerStatusOf(2, 1).state, "handshaking");
  h.ClearSent();
  lab.Forward(1, 0, h.node(2).pub, Bogus(wire::kTypeData, 100));
  lab.Forward(1, 0, h.node(2).pub, Bogus(wire::kTypeHandshakeInit, 116));
  EXPECT_TRUE(lab.Frames(0, 2).empty());
  EXPECT_EQ(h.mgr(0).RelayDrops(), 0u);
  EXPECT_EQ(h.mgr(0).RelayThrottleDrops(), 0u);
  EXPECT_EQ(h.mgr(2).StaleIndexDrops(), 0u);
}

TEST(RelayTest, NeverTwoHops) {
  // beta reaches only alpha, gamma only delta; alpha and delta relay and reach each other.
  // Every pair finds a path through one relay except beta and gamma, which would need two.
  Lab lab({"alpha", "beta", "gamma", "delta"}, {0, 3}, {{1, 2}, {1, 3}, {2, 0}});
  auto& h = lab.h;
  h.ConnectAll();
  for (int i = 0; i < 60; i++) h.Step();
  EXPECT_EQ(lab.Path(1, 3), "relay(alpha)");
  EXPECT_EQ(lab.Path(3, 1), "relay(alpha)");
  EXPECT_EQ(lab.Path(0, 2), "relay(delta)");
  EXPECT_EQ(lab.Path(2, 0), "relay(delta)");
  EXPECT_EQ(h.PeerStatusOf(1, 2).state, "handshaking");
  EXPECT_EQ(h.PeerStatusOf(2, 1).state, "handshaking");

  // Asked outright, alpha refuses a destination it reaches only through a relay, and a sender
  // it reaches only through one; neither is counted.
  h.ClearSent();
  lab.Forward(1, 0, h.node(2).pub, Bogus(wire::kTypeData, 100));
  // Refused before the throttle: a repeat is no throttled repeat.
  lab.Forward(1, 0, h.node(2).pub, Bogus(wire::kTypeHandshakeInit, 116));
  lab.Forward(1, 0, h.node(2).pub, Bogus(wire::kTypeHandshakeInit, 116));
  EXPECT_TRUE(lab.Frames(0, 3).empty());  // the way to gamma would be through delta
  lab.Forward(2, 0, h.node(1).pub, Bogus(wire::kTypeData, 100));
  EXPECT_TRUE(lab.Frames(0, 1).empty());
  EXPECT_EQ(h.mgr(1).StaleIndexDrops(), 0u);
  // A peer reached through a relay is no relay itself: gamma's traffic for beta never goes
  // through alpha (relayed at gamma), and a packet to alpha's relayed peer is never wrapped twice.
  for (size_t i : {0, 3}) {
    EXPECT_EQ(h.mgr(i).RelayDrops(), 0u);
    EXPECT_EQ(h.mgr(i).RelayThrottleDrops(), 0u);
  }
}

TEST(RelayTest, TheRelayRefusesFramesItMustNotForward) {
  // delta is configured everywhere but never reachable: no one has a session with it.
  Lab lab({"alpha", "beta", "gamma", "delta"}, {0}, {{1, 2}, {3, 0}, {3, 1}, {3, 2}});
  auto& h = lab.h;
  h.ConnectAll();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2));
  identity::PublicKey stranger;
  stranger.bytes.fill(0x77);
  std::vector<uint8_t> short_frame(1 + 31, 1);
  short_frame[0] = kCtrlRelayFwd;
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;  // sub-type and relay frame
    bool forwarded;
  } cases[] = {
      {"2048-byte message", buildRelayFrame(kCtrlRelayFwd, h.node(2).pub, Bogus(3, 2048)), true},
      {"2049-byte message", buildRelayFrame(kCtrlRelayFwd, h.node(2).pub, Bogus(3, 2049)), false},
      {"unconfigured destination", buildRelayFrame(kCtrlRelayFwd, stranger, Bogus(3, 100)),
       false},
      {"destination without a session",
       buildRelayFrame(kCtrlRelayFwd, h.node(3).pub, Bogus(3, 100)), false},
      {"31 bytes", short_frame, false},
      {"nothing", {kCtrlRelayFwd}, false},
  };
  uint64_t stale = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.ClearSent();
    ASSERT_TRUE(h.SendControl(1, 0, c.msg));
    h.Pump();
    EXPECT_EQ(lab.Frames(0, 2).size(), c.forwarded ? 1u : 0u);
    EXPECT_TRUE(lab.Frames(0, 3).empty());
    // gamma dispatched the forwarded message: a data frame for an index it does not own.
    if (c.forwarded) stale++;
    EXPECT_EQ(h.mgr(2).StaleIndexDrops(), stale);
  }
  EXPECT_EQ(h.mgr(0).RelayDrops(), 0u);
  EXPECT_EQ(h.mgr(0).RelayThrottleDrops(), 0u);

  // The destination drops relay data it cannot use, whatever the relay sends: an origin it does
  // not know, a short frame, an oversized or unparsable message.
  h.ClearSent();
  const uint64_t drops = h.mgr(2).StaleIndexDrops();
  for (const std::vector<uint8_t>& body :
       {buildRelayFrame(kCtrlRelayData, stranger, Bogus(3, 100)),
        buildRelayFrame(kCtrlRelayData, h.node(1).pub, Bogus(3, 2049)),
        buildRelayFrame(kCtrlRelayData, h.node(1).pub, Bogus(3, 10)),
        buildRelayFrame(kCtrlRelayData, h.node(1).pub, Bogus(9, 100)),
        buildRelayFrame(kCtrlRelayData, h.node(1).pub, {}), std::vector<uint8_t>{kCtrlRelayData}}) {
    ASSERT_TRUE(h.SendControl(0, 2, body));
    h.Pump();
  }
  EXPECT_EQ(h.mgr(2).StaleIndexDrops(), drops);
  EXPECT_EQ(h.Sent().size(), 6u);  // the six frames themselves, and no answer
  EXPECT_EQ(h.PeerStatusOf(2, 1).state, "handshaking");
}

TEST(RelayTest, RepeatedNonDataMessagesAreThrottledPerSenderDestinationAndType) {
  Lab lab({"alpha", "beta", "gamma"}, {0});
  auto& h = lab.h;
  h.mgr(0).Connect();  // alpha's sessions with beta and gamma; beta and gamma try nothing
  h.Pump();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2));
  const identity::PublicKey& gamma = h.node(2).pub;
  const auto init = Bogus(wire::kTypeHandshakeInit, 116);
  const auto resp = Bogus(wire::kTypeHandshakeResp, 60);
  const auto data = Bogus(wire::kTypeData, 100);

  struct Step {
    base::Duration after;  // since the previous step
    size_t from;
    std::vector<uint8_t> msg;
    bool forwarded;
  } steps[] = {
      {0s, 1, init, true},
      {2s, 1, init, false},  // 2 s after the first initiation
      {0s, 1, resp, true},   // another type
      {0s, 1, data, true},   // data frames are never throttled
      {0s, 1, data, true},
      {2999ms, 1, init, false},  // 4.999 s after the first
      {1ms, 1, init, true},      // 5 s after it
      {0s, 1, resp, false},      // 3 s after the first response
  };
  size_t want_drops = 0;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    h.clock().Advance(s.after);
    h.ClearSent();
    lab.Forward(s.from, 0, gamma, s.msg);
    EXPECT_EQ(lab.Frames(0, 2).size(), s.forwarded ? 1u : 0u);
    if (!s.forwarded) want_drops++;
    EXPECT_EQ(h.mgr(0).RelayThrottleDrops(), want_drops);
  }
  EXPECT_EQ(h.mgr(0).RelayDrops(), 0u);
  // One line per 10 s, its total counting the suppressed drops too.
  EXPECT_EQ(h.CountLogs(0, {"INFO throttled a relayed control frame", "wire_type=1", "total=1"}),
            1u);
  EXPECT_EQ(h.CountLogs(0, {"throttled a relayed control frame"}), 1u);
  h.clock().Advance(10s);
  lab.Forward(1, 0, gamma, resp);
  lab.Forward(1, 0, gamma, resp);
  EXPECT_EQ(h.CountLogs(0, {"INFO throttled a relayed control frame", "wire_type=2", "total=4"}),
            1u);
  // gamma's own messages for beta are throttled separately.
  h.ClearSent();
  lab.Forward(2, 0, h.node(1).pub, init);
  EXPECT_EQ(lab.Frames(0, 1).size(), 1u);
  EXPECT_EQ(h.mgr(0).RelayThrottleDrops(), 4u);
  EXPECT_NE(status::EncodeStatus(h.mgr(0).Status()).find(R"("relay_throttle_drops":4)"),
            std::string::npos);
}

// Only handshake messages and data frames mean anything to a destination: a relay carries
// nothing else, so varying a message's first byte neither gets garbage through nor fills the
// throttle's records; and those records go once their 5 s have passed.
TEST(RelayTest, TheRelayCarriesOnlyHandshakesAndDataAndForgetsItsThrottleRecords) {
  Lab lab({"alpha", "beta", "gamma"}, {0});
  auto& h = lab.h;
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2));
  const identity::PublicKey& gamma = h.node(2).pub;
  h.ClearSent();
  for (int round = 0; round < 3; round++) {
    lab.Forward(1, 0, gamma, {});
    for (int typ : {0, 4, 5, 0x7f, 0xff}) {
      lab.Forward(1, 0, gamma, Bogus(static_cast<uint8_t>(typ), 116));
    }
  }
  EXPECT_TRUE(lab.Frames(0, 2).empty());
  EXPECT_EQ(h.mgr(0).RelayThrottleDrops(), 0u);
  std::vector<std::string> naming = h.mgr(0).StateNamingForTest(h.node(1).pub);
  EXPECT_EQ(std::find(naming.begin(), naming.end(), "relayForwarded"), naming.end());

  lab.Forward(1, 0, gamma, Bogus(wire::kTypeHandshakeInit, 116));
  EXPECT_EQ(lab.Frames(0, 2).size(), 1u);
  naming = h.mgr(0).StateNamingForTest(h.node(1).pub);
  EXPECT_NE(std::find(naming.begin(), naming.end(), "relayForwarded"), naming.end());
  // The maintenance pass after the throttle's time forgets the record.
  h.clock().Advance(kRelayThrottle);
  h.mgr(0).Tick();
  naming = h.mgr(0).StateNamingForTest(h.node(1).pub);
  EXPECT_EQ(std::find(naming.begin(), naming.end(), "relayForwarded"), naming.end());
}

TEST(RelayTest, TheRateLimiterSharesTheRelayFairlyAndCountsWhatItRefuses) {
  struct Case {
    const char* name;
    int64_t rate, per_peer;
    std::vector<size_t> senders;  // nodes offering 200 bytes every 100 ms (2000 bytes/s)
    double want;                  // bytes per second each one gets through
  } cases[] = {
      {"one sender gets the total", 1000, 0, {1}, 1000},
      {"two senders get half each", 1000, 0, {1, 3}, 500},
      {"the per-peer rate caps one sender", 1000, 300, {1}, 300},
      {"no rate: everything passes", 0, 0, {1, 3}, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab({"alpha", "beta", "gamma", "delta"}, {0}, {{1, 2}, {3, 2}, {1, 3}}, c.rate,
            c.per_peer);
    auto& h = lab.h;
    h.mgr(0).Connect();
    h.Pump();
    ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2) && h.Up(0, 3));
    // Each sender's frames have their own size, so the relay's datagrams to gamma tell them
    // apart.
    auto msgFor = [](size_t sender) { return Bogus(wire::kTypeData, 200 + sender); };
    constexpr int kSeconds = 10, kMeasured = 8;
    std::vector<size_t> got(4, 0);
    size_t offered = 0, forwarded = 0;
    for (int tick = 0; tick < kSeconds * 10; tick++) {
      h.clock().Advance(100ms);
      h.ClearSent();
      for (size_t s : c.senders) {
        lab.Forward(s, 0, h.node(2).pub, msgFor(s));
        offered++;
        const size_t n = lab.FramesOfSize(0, 2, RelayedDatagram(200 + s));
        forwarded += n;
        if (tick >= (kSeconds - kMeasured) * 10) got[s] += n * (200 + s);
      }
    }
    for (size_t s : c.senders) {
      EXPECT_NEAR(static_cast<double>(got[s]) / kMeasured, c.want, c.want * 0.1) << "sender " << s;
    }
    EXPECT_EQ(h.mgr(0).RelayDrops(), offered - forwarded);
    EXPECT_EQ(h.mgr(0).RelayThrottleDrops(), 0u);
    EXPECT_EQ(h.mgr(2).StaleIndexDrops(), forwarded);
  }
}

TEST(RelayTest, AnInitiationThroughTwoRelaysIsAnsweredOnce) {
  // gamma knows no endpoint of beta, so only beta initiates; alpha and delta both relay.
  Lab lab({"alpha", "beta", "gamma", "delta"}, {0, 3}, {{1, 2}}, 0, 0,
          [](size_t i, std::vector<config::Peer>& peers) {
            if (i != 2) return;
            for (config::Peer& p : peers) {
              if (p.Name == "beta") p.Endpoints.clear();
            }
          });
  auto& h = lab.h;
  h.ConnectAll();
  ASSERT_TRUE(h.Up(1, 0) && h.Up(1, 3) && h.Up(2, 0) && h.Up(2, 3));
  h.Step();
  ASSERT_TRUE(h.Up(1, 2) && h.Up(2, 1));
  EXPECT_EQ(h.mgr(2).ReplayDrops(), 1u);
  EXPECT_EQ(h.CountLogs(2, {"session established", "peer=beta"}), 1u);
  EXPECT_EQ(h.CountLogs(1, {"session established", "peer=gamma"}), 1u);
  const std::string path = lab.Path(1, 2);
  EXPECT_TRUE(path == "relay(alpha)" || path == "relay(delta)") << path;
  EXPECT_EQ(lab.Path(2, 1), path);
}

// Members that know each other only by key (their endpoints would come with the gossip).
void KeysOnly(size_t i, std::vector<config::Peer>& peers) {
  if (i != 1 && i != 2) return;
  for (config::Peer& p : peers) {
    if (p.Name == "beta" || p.Name == "gamma") p.Endpoints.clear();
  }
}

TEST(RelayTest, PeersKnownOnlyByKeyMeetThroughTheRelayAsSoonAsItsSessionIsUp) {
  Lab lab({"alpha", "beta", "gamma"}, {0}, {{1, 2}}, 0, 0, KeysOnly);
  auto& h = lab.h;
  // No pass of the maintenance runs: the initiations go with the sessions to alpha.
  h.ConnectAll();
  ASSERT_TRUE(h.Up(1, 2) && h.Up(2, 1));
  EXPECT_EQ(lab.Path(1, 2), "relay(alpha)");
  EXPECT_EQ(lab.Path(2, 1), "relay(alpha)");
  EXPECT_GE(h.CountLogs(1, {"DEBUG no direct endpoint; handshake via relay peers", "peer=gamma"}) +
                h.CountLogs(2, {"DEBUG no direct endpoint; handshake via relay peers",
                                "peer=beta"}),
            1u);
  h.mgr(1).HandleTUN(Echo(h.node(1), h.node(2)));
  h.Pump();
  EXPECT_EQ(h.Delivered(2).size(), 1u);
}

TEST(RelayTest, APeerKnownOnlyByKeyIsOfferedThroughTheRelaysOncePerRetry) {
  // alpha does not relay: beta's initiations for gamma, which it knows only by key, go through
  // alpha when beta's session with alpha comes up and then with each retry, one a time.
  Lab lab({"alpha", "beta", "gamma"}, {}, {{1, 2}}, 0, 0, KeysOnly);
  auto& h = lab.h;
  h.ConnectAll();
  EXPECT_EQ(lab.FramesOfSize(1, 0, kRelayedInitFrame), 1u);
  std::vector<int> at;
  for (int t = 1; t <= 21; t++) {
    h.ClearSent();
    h.Step();
    const size_t n = lab.FramesOfSize(1, 0, kRelayedInitFrame);
    EXPECT_LE(n, 1u);
    if (n > 0) at.push_back(t);
  }
  EXPECT_EQ(at, (std::vector<int>{5, 10, 15, 20}));
  // Nothing went anywhere else: beta has no address for gamma.
  for (const Packet& p : h.Sent()) EXPECT_NE(p.to, 2u);

  // Before any session there is nothing to offer it through, and no initiation is made.
  Lab alone({"alpha", "beta", "gamma"}, {0}, {{0, 1}, {0, 2}, {1, 2}}, 0, 0, KeysOnly);
  alone.h.ConnectAll();
  for (int t = 0; t < 10; t++) alone.h.Step();
  EXPECT_TRUE(alone.Frames(1, 0).empty());
  EXPECT_EQ(alone.h.PeerStatusOf(1, 2).state, "down");
}

TEST(RelayTest, InitiationsGoThroughTheRelaysAfterOneSecondAndWithEachRetry) {
  // alpha does not relay, so beta stays without a session to gamma and keeps trying.
  Lab lab({"alpha", "beta", "gamma"}, {});
  auto& h = lab.h;
  h.ConnectAll();
  std::vector<int> at;
  for (int t = 1; t <= 36; t++) {
    h.ClearSent();
    h.Step();
    if (lab.FramesOfSize(1, 0, kRelayedInitFrame) > 0) at.push_back(t);
    EXPECT_LE(lab.FramesOfSize(1, 0, kRelayedInitFrame), 1u);
  }
  EXPECT_EQ(at, (std::vector<int>{1, 5, 10, 15, 20, 25, 30, 35}));
  EXPECT_EQ(h.CountLogs(1, {"escalating handshake via relay peers", "peer=gamma"}), 1u);

  // Without any session there is nothing to relay through.
  Lab alone({"alpha", "beta", "gamma"}, {0}, {{0, 1}, {0, 2}, {1, 2}});
  alone.h.ConnectAll();
  for (int t = 0; t < 20; t++) alone.h.Step();
  EXPECT_TRUE(alone.Frames(1, 0).empty());
  EXPECT_EQ(alone.h.CountLogs(1, {"escalating handshake via relay peers"}), 0u);
}

TEST(RelayTest, ARelayedPeerIsReHandshakenWhenItsRelayGoes) {
  Lab lab({"alpha", "beta", "gamma"}, {0});
  auto& h = lab.h;
  h.ConnectAll();
  h.Step();
  ASSERT_EQ(lab.Path(1, 2), "relay(alpha)");

  // alpha goes away: after 75 s without a frame through it, beta and gamma say so, naming the
  // relay, and start a new handshake (offered through the relays at once); the session stays,
  // shown quiet on the relayed path, and the line is not repeated while the handshake is out.
  lab.Isolate(0);
  for (int i = 0; i < 74; i++) h.Step();
  EXPECT_EQ(h.PeerStatusOf(1, 2).state, "up");
  h.ClearSent();
  h.Step();
  h.Step();
  for (auto [i, j] : {std::pair<size_t, size_t>{1, 2}, {2, 1}}) {
    const status::PeerStatus st = h.PeerStatusOf(i, j);
    EXPECT_EQ(st.state, "up");
    EXPECT_EQ(st.health, "quiet");
    EXPECT_EQ(st.path, "relay(alpha)");
    EXPECT_EQ(h.CountLogs(i, {"INFO relayed path lost; re-handshaking",
                              std::string("peer=") + h.node(j).name, "relay=alpha",
                              "last_recv_age=1m15s"}),
              1u);
    EXPECT_EQ(h.CountLogs(i, {"session stale", std::string("peer=") + h.node(j).name}), 0u);
  }
  // Offered through the relay at once, or with the next retry of an initiation already out
  // (a direct upgrade's).
  for (int i = 0; i < 3; i++) h.Step();
  EXPECT_GE(lab.FramesOfSize(1, 0, kRelayedInitFrame), 1u) << "offered through the relay";
  EXPECT_GE(lab.FramesOfSize(2, 0, kRelayedInitFrame), 1u) << "offered through the relay";
  for (int i = 0; i < 7; i++) h.Step();
  EXPECT_EQ(h.CountLogs(1, {"relayed path lost"}), 1u);

  // With alpha back, the pair meets through it again, although each side also answers the
  // other's punches every 5 s (an answer must not replace the handshake whose relayed response
  // is on its way).
  lab.Heal();
  lab.Cut(1, 2);
  EXPECT_TRUE(h.RunUntil([&] { return h.Up(1, 2) && h.Up(2, 1); }, 40));
  EXPECT_EQ(lab.Path(1, 2), "relay(alpha)");
  h.mgr(1).HandleTUN(Echo(h.node(1), h.node(2)));
  h.Pump();
  EXPECT_EQ(h.Delivered(2).size(), 1u);
}

TEST(RelayTest, ARelayedPathThatAnswersNothingIsProbedThroughTheRelays) {
  // The same 2 s with and without the probe: the probe offers one initiation more through alpha
  // in the pass 2 s after beta's unanswered packet (the direct upgrades' retries go there too).
  size_t without = 0;
  for (bool probe : {false, true}) {
    SCOPED_TRACE(probe);
    Lab lab({"alpha", "beta", "gamma"}, {0}, {{1, 2}}, 0, 0, nullptr,
            [probe](Manager::Options& o) { o.probe_quiet_paths = probe; });
    auto& h = lab.h;
    h.ConnectAll();
    h.Step();
    ASSERT_EQ(lab.Path(1, 2), "relay(alpha)");
    for (int i = 0; i < 5; i++) h.Step();

    // Nothing from gamma gets through alpha any more; beta keeps sending to gamma.
    lab.cut.insert({2, 0});
    h.clock().Advance(500ms);
    h.mgr(1).HandleTUN(Echo(h.node(1), h.node(2)));
    h.Pump();
    h.Step();
    EXPECT_EQ(h.CountLogs(1, {"probing the peer"}), 0u) << "1 s: not yet";
    h.ClearSent();
    h.Step();
    // The line says which relay went quiet.
    EXPECT_EQ(h.CountLogs(1, {"INFO relayed path quiet; probing the peer through the other ways",
                              "peer=gamma", "relay=alpha"}),
              probe ? 1u : 0u);
    if (!probe) without = lab.FramesOfSize(1, 0, kRelayedInitFrame);
    if (probe) {
      EXPECT_EQ(lab.FramesOfSize(1, 0, kRelayedInitFrame), without + 1);
    }
  }
}

TEST(RelayTest, RemovingTheRelayByReloadClearsThePathAndEveryRelayRecord) {
  Lab lab({"alpha", "beta", "gamma"}, {0});
  auto& h = lab.h;
  h.ConnectAll();
  h.Step();
  ASSERT_EQ(lab.Path(1, 2), "relay(alpha)");
  // alpha holds the throttle record of beta's relayed initiation, and (with a rate set) a
  // limiter bucket for beta once beta sends data through it.
  ASSERT_EQ(h.mgr(0).Reload(h.node(0).peers, true, 1 << 20, 0).relay_changed, false);
  lab.Forward(1, 0, h.node(2).pub, Bogus(wire::kTypeData, 100));
  EXPECT_EQ(h.mgr(0).StateNamingForTest(h.node(1).pub),
            (std::vector<std::string>{"peers", "by_addr", "by_index", "table", "observed",
                                      "relayLimiter", "relayForwarded", "own_vouches"}));
  // beta drops alpha: gamma is then reached at its own endpoint again, and nothing at beta
  // names alpha.
  std::vector<config::Peer> keep;
  for (const config::Peer& p : h.node(1).peers) {
    if (p.Name != "alpha") keep.push_back(p);
  }
  EXPECT_EQ(h.mgr(1).Reload(keep, false, 0, 0).removed, 1);
  EXPECT_EQ(lab.Path(1, 2), "direct");
  EXPECT_TRUE(h.mgr(1).StateNamingForTest(h.node(0).pub).empty());
  // alpha drops beta: every relay record naming beta goes with it.
  std::vector<config::Peer> only_gamma;
  for (const config::Peer& p : h.node(0).peers) {
    if (p.Name == "gamma") only_gamma.push_back(p);
  }
  EXPECT_EQ(h.mgr(0).Reload(only_gamma, true, 1 << 20, 0).removed, 1);
  EXPECT_TRUE(h.mgr(0).StateNamingForTest(h.node(1).pub).empty());
}

TEST(RelayTest, ADirectPathWinsOverTheRelay) {
  Lab lab({"alpha", "beta", "gamma"}, {0});
  auto& h = lab.h;
  h.ConnectAll();
  h.Step();
  ASSERT_EQ(lab.Path(1, 2), "relay(alpha)");
  // The direct way opens: the next handshake that gets through directly takes the pair off the
  // relay, and relayed copies no longer pull it back.
  lab.Heal();
  EXPECT_TRUE(h.RunUntil([&] { return lab.Path(1, 2) == "direct" && lab.Path(2, 1) == "direct"; },
                         200));
  for (int i = 0; i < 100; i++) h.Step();
  EXPECT_EQ(lab.Path(1, 2), "direct");
  EXPECT_EQ(lab.Path(2, 1), "direct");
}

}  // namespace
}  // namespace veln::peer
