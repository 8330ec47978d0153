// Peer-set reload with real managers on the harness: what kept peers keep, what removed peers
// leave behind (nothing), how added peers are contacted, the counts, and reloads racing with
// traffic, maintenance, status readers, a stop and each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer/manager.h"
#include "peer/testpackets.h"
#include "testing/manager_harness.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::ManagerHarness;
using veln::testing::EP;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;
using Result = Manager::ReloadResult;
using testing::ICMPv6Payload;
using testing::IPv6Packet;
using testing::L4Payload;

std::vector<uint8_t> Echo(const ManagerHarness::Node& from, const ManagerHarness::Node& to,
                          size_t extra = 8) {
  return IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, ICMPv6Payload(128, extra));
}

std::vector<uint8_t> UDP(const ManagerHarness::Node& from, const ManagerHarness::Node& to,
                         uint16_t src_port, uint16_t dst_port) {
  return IPv6Packet(from.overlay, to.overlay, kProtoUDP, L4Payload(src_port, dst_port));
}

// The stanza the harness configures for node j: its name, key and address.
config::Peer StanzaOf(ManagerHarness& h, size_t j) {
  config::Peer p;
  p.Name = h.node(j).name;
  p.PubKey = h.node(j).pub.String();
  p.Endpoints = {h.node(j).addr.String()};
  return p;
}

std::vector<config::Peer> Stanzas(ManagerHarness& h, std::initializer_list<size_t> nodes) {
  std::vector<config::Peer> out;
  for (size_t j : nodes) out.push_back(StanzaOf(h, j));
  return out;
}

size_t Initiations(const std::vector<Packet>& sent, size_t from, const base::AddrPort& to) {
  return std::count_if(sent.begin(), sent.end(), [&](const Packet& p) {
    return p.from == from && p.to_addr == to && p.type() == wire::kTypeHandshakeInit;
  });
}

std::vector<std::string> PeerNames(Manager& m) {
  std::vector<std::string> names;
  for (const status::PeerStatus& ps : m.Status().peers) names.push_back(ps.name);
  return names;
}

// The configuration of node i without the peers named in `without`.
auto Without(size_t i, std::set<std::string> without) {
  return [i, without](size_t n, std::vector<config::Peer>& peers) {
    if (n == i) std::erase_if(peers, [&](const config::Peer& p) { return without.contains(p.Name); });
  };
}

TEST(ReloadTest, KeptPeersKeepEverythingAndAnAddedPeerIsContactedAtOnce) {
  // alpha accepts beta and delta, not gamma; gamma and beta accept everyone; delta never answers.
  ManagerHarness h({"alpha", "beta", "gamma", "delta"}, Without(0, {"gamma"}));
  h.SetFilter([](const Packet& p) {
    return p.to == 3 || p.from == 3 ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  ASSERT_TRUE(h.Up(0, 1));
  ASSERT_FALSE(h.Up(2, 0)) << "alpha must ignore gamma before the reload";
  ASSERT_EQ(h.PeerStatusOf(0, 3).state, "handshaking");
  h.mgr(0).HandleTUN(Echo(h.node(0), h.node(1)));
  h.mgr(1).HandleTUN(Echo(h.node(1), h.node(0)));
  h.Pump();
  // An endpoint alpha learned for beta besides the one it confirmed.
  h.node(0).table->Add(h.node(1).pub, EP("198.51.100.7:9"), discovery::SourceAdvertised);
  const auto beta_candidates = h.node(0).table->Candidates(h.node(1).pub);
  h.Step(3s);
  const status::PeerStatus before = h.PeerStatusOf(0, 1);
  ASSERT_EQ(before.state, "up");
  h.ClearSent();

  Result r = h.mgr(0).Reload(Stanzas(h, {1, 3, 2}), false, 0, 0);
  EXPECT_EQ(r, (Result{.added = 1}));

  // The one packet the reload sends: an initiation to gamma, before anything is pumped.
  auto queued = h.Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type(), wire::kTypeHandshakeInit);
  EXPECT_EQ(queued[0].to_addr, h.node(2).addr);
  h.Pump();
  EXPECT_TRUE(h.Up(0, 2));
  EXPECT_TRUE(h.Up(2, 0));

  // beta's session, path, endpoint, counters and candidates are as they were.
  const status::PeerStatus after = h.PeerStatusOf(0, 1);
  EXPECT_EQ(after.state, "up");
  EXPECT_EQ(after.session_age, before.session_age);
  EXPECT_EQ(after.path, "direct");
  EXPECT_EQ(after.endpoint, before.endpoint);
  EXPECT_EQ(after.tx_pkts, before.tx_pkts);
  EXPECT_EQ(after.rx_pkts, before.rx_pkts);
  EXPECT_EQ(h.node(0).table->Candidates(h.node(1).pub), beta_candidates);
  // ... and it carries traffic on without a new handshake.
  h.ClearDelivered(1);
  h.mgr(0).HandleTUN(Echo(h.node(0), h.node(1)));
  h.Pump();
  EXPECT_EQ(h.Delivered(1).size(), 1u);
  EXPECT_EQ(Initiations(h.Sent(), 0, h.node(1).addr), 0u);

  // delta's outstanding initiation was kept: its retry comes 5 s after it was made, not earlier.
  EXPECT_EQ(h.PeerStatusOf(0, 3).state, "handshaking");
  h.Step();
  EXPECT_EQ(Initiations(h.Sent(), 0, h.node(3).addr), 0u);
  h.Step();
  EXPECT_EQ(Initiations(h.Sent(), 0, h.node(3).addr), 1u);
  EXPECT_EQ(PeerNames(h.mgr(0)), (std::vector<std::string>{"beta", "delta", "gamma"}));
}

TEST(ReloadTest, ChangesToAKeptPeerAreCountedAndLeaveItsSession) {
  struct Case {
    const char* name;
    std::function<void(std::vector<config::Peer>&)> edit;
    bool relay;
    Result want;
    const char* want_name;
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, false, {}, "beta"},
      {"one endpoint added",
       [](auto& ps) { ps[0].Endpoints.push_back("198.51.100.1:1"); },
       false,
       {.endpoints_updated = 1},
       "beta"},
      {"two endpoints added count once",
       [](auto& ps) {
         ps[0].Endpoints.push_back("198.51.100.1:1");
         ps[0].Endpoints.push_back("[2001:db8::1]:2");
       },
       false,
       {.endpoints_updated = 1},
       "beta"},
      {"endpoint the table already holds", [](auto& ps) { ps[0].Endpoints.push_back("203.0.113.5:5"); },
       false, {}, "beta"},
      {"endpoint removed", [](auto& ps) { ps[0].Endpoints.clear(); }, false, {}, "beta"},
      {"endpoint that does not parse", [](auto& ps) { ps[0].Endpoints.push_back("example:1"); },
       false, {}, "beta"},
      {"renamed", [](auto& ps) { ps[0].Name = "bravo"; }, false, {.renamed = 1}, "bravo"},
      {"letter case alone", [](auto& ps) { ps[0].Name = "Beta"; }, false, {.renamed = 1}, "Beta"},
      {"tls_endpoint alone", [](auto& ps) { ps[0].TLSEndpoint = "relay.example:443"; }, false, {},
       "beta"},
      {"relay turned on", [](auto&) {}, true, {.relay_changed = true}, "beta"},
      {"a later stanza with the same key replaces an earlier one",
       [](auto& ps) {
         ps.push_back(ps[0]);
         ps[1].Name = "b2";
       },
       false,
       {.renamed = 1},
       "b2"},
      {"a stanza with a bad key is skipped",
       [](auto& ps) {
         ps.push_back(ps[0]);
         ps[1].PubKey = "not a key";
         ps[1].Name = "broken";
       },
       false,
       {},
       "beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h({"alpha", "beta"});
    h.ConnectAll();
    ASSERT_TRUE(h.Up(0, 1));
    h.node(0).table->Add(h.node(1).pub, EP("203.0.113.5:5"), discovery::SourceAdvertised);
    h.Step(2s);
    const status::PeerStatus before = h.PeerStatusOf(0, 1);
    const auto candidates_before = h.node(0).table->Candidates(h.node(1).pub);
    h.ClearSent();

    std::vector<config::Peer> peers = Stanzas(h, {1});
    c.edit(peers);
    EXPECT_EQ(h.mgr(0).Reload(peers, c.relay, 0, 0), c.want);

    EXPECT_TRUE(h.Sent().empty()) << "a kept peer is not contacted again";
    const auto st = h.mgr(0).Status().peers;
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].name, c.want_name);
    EXPECT_EQ(st[0].state, "up");
    EXPECT_EQ(st[0].session_age, before.session_age);
    EXPECT_EQ(st[0].endpoint, before.endpoint);
    // Configured endpoints are added, never taken away.
    const auto candidates = h.node(0).table->Candidates(h.node(1).pub);
    for (const base::AddrPort& ep : candidates_before) {
      EXPECT_NE(std::find(candidates.begin(), candidates.end(), ep), candidates.end())
          << ep.String();
    }
    for (const std::string& text : peers[0].Endpoints) {
      if (auto ep = base::AddrPort::Parse(text)) {
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), *ep), candidates.end()) << text;
      }
    }
  }
}

TEST(ReloadTest, BadKeysAreLoggedAtDebugAndTheRelayFlagIsReportedOnce) {
  ManagerHarness h({"alpha", "beta"});
  std::vector<config::Peer> peers = Stanzas(h, {1});
  config::Peer broken;
  broken.Name = "broken";
  broken.PubKey = "AAAA";
  peers.push_back(broken);
  EXPECT_EQ(h.mgr(0).Reload(peers, true, 1 << 20, 0), (Result{.relay_changed = true}));
  EXPECT_EQ(h.CountLogs(0, {"DEBUG reload: skipping peer with bad pubkey", "name=broken", "err="}),
            1u);
  EXPECT_EQ(h.Logs(0).size(), 1u) << "a reload logs nothing else";
  EXPECT_EQ(h.mgr(0).Reload(peers, true, 1 << 20, 0), Result{});
  EXPECT_EQ(h.mgr(0).Reload(peers, false, 0, 0), (Result{.relay_changed = true}));
}

TEST(ReloadTest, ARemovedPeerIsForgottenCompletelyAndComesBackWithNothingRemembered) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  auto& alpha = h.node(0);
  auto& gamma = h.node(2);
  // gamma advertises a mapped endpoint, so alpha comes to hold gamma's signed record.
  h.mgr(2).SetMappedEndpoint(EP("203.0.113.9:4000"));
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  // alpha opens a UDP flow to gamma; gamma's reply gets in through it.
  h.mgr(0).HandleTUN(UDP(alpha, gamma, 40000, 53));
  h.Pump();
  h.mgr(2).HandleTUN(UDP(gamma, alpha, 53, 40000));
  h.Pump();
  ASSERT_EQ(h.PeerStatusOf(0, 2).rx_pkts, 1u);
  ASSERT_EQ(h.PeerStatusOf(0, 2).acl_drops, 0u);
  // A rekey leaves alpha a current and a previous session with gamma; then gamma goes silent,
  // and alpha's re-handshake stays outstanding: three indices name gamma.
  for (int i = 0; i < 125; i++) h.Step();
  h.mgr(0).HandleTUN(UDP(alpha, gamma, 40000, 53));  // keeps the flow fresh
  h.SetFilter([](const Packet& p) { return p.from == 2 ? Verdict::kDrop : Verdict::kPass; });
  for (int i = 0; i < 80; i++) h.Step();
  ASSERT_EQ(h.PeerStatusOf(0, 2).state, "up");
  // alpha's re-handshake retries also went out through beta as a possible relay (lastRelay).
  EXPECT_EQ(h.mgr(0).StateNamingForTest(gamma.pub),
            (std::vector<std::string>{"peers", "by_addr", "by_index", "table", "conntrack",
                                      "signed_records", "observed", "lastRelay", "record_news",
                                      "own_vouches"}));

  EXPECT_EQ(h.mgr(0).Reload(Stanzas(h, {1}), false, 0, 0), (Result{.removed = 1}));
  EXPECT_TRUE(h.mgr(0).StateNamingForTest(gamma.pub).empty());
  EXPECT_TRUE(h.node(0).table->Candidates(gamma.pub).empty());
  EXPECT_EQ(PeerNames(h.mgr(0)), std::vector<std::string>{"beta"});
  EXPECT_TRUE(h.Up(0, 1));

  // gamma still holds its session: its frames find no owner, its initiations no answer.
  h.ClearFilter();
  h.ClearSent();
  const uint64_t stale = h.mgr(0).StaleIndexDrops();
  h.mgr(2).HandleTUN(UDP(gamma, alpha, 53, 40000));
  h.Pump();
  EXPECT_EQ(h.mgr(0).StaleIndexDrops(), stale + 1);
  EXPECT_GE(h.CountLogs(0, {"no live session for its index", "peer=<unknown>"}), 1u);
  for (int i = 0; i < 80; i++) h.Step();  // gamma's session goes stale and it re-handshakes
  EXPECT_GT(Initiations(h.Sent(), 2, alpha.addr), 0u);
  for (const Packet& p : h.Sent()) EXPECT_FALSE(p.from == 0 && p.to == 2);
  EXPECT_EQ(h.mgr(0).ReplayDrops(), 0u);

  // Added again, gamma starts from its configured endpoint alone: no record, no flow.
  EXPECT_EQ(h.mgr(0).Reload(Stanzas(h, {1, 2}), false, 0, 0), (Result{.added = 1}));
  EXPECT_EQ(h.mgr(0).StateNamingForTest(gamma.pub),
            (std::vector<std::string>{"peers", "by_addr", "by_index", "table"}));
  EXPECT_EQ(h.node(0).table->Candidates(gamma.pub), std::vector<base::AddrPort>{gamma.addr});
  h.Pump();
  ASSERT_TRUE(h.Up(0, 2));
  h.mgr(2).HandleTUN(UDP(gamma, alpha, 53, 40000));
  h.Pump();
  const status::PeerStatus st = h.PeerStatusOf(0, 2);
  EXPECT_EQ(st.acl_drops, 1u) << "the flow of the removed peer let a packet in";
  EXPECT_EQ(st.rx_pkts, 0u);
}

// The stream-link bookkeeping: beta's network blocks UDP, so alpha dials gamma's stream link
// and, once gamma is on it, probes gamma's direct path. Removing gamma forgets both; its link is
// left to the daemon, which holds it.
TEST(ReloadTest, ARemovedPeerLeavesNoStreamLinkBookkeepingBehind) {
  std::vector<std::function<void()>> tasks;
  ManagerHarness h(
      {"alpha", "beta", "gamma"},
      [](size_t i, std::vector<config::Peer>& peers) {
        if (i == 0) peers[1].TLSEndpoint = "gamma.example:443";
      },
      [&tasks](size_t, Manager::Options& o) {
        o.start_task = [&tasks](std::function<void()> t) { tasks.push_back(std::move(t)); };
      });
  auto& gamma = h.node(2);
  h.AddLink(0, 2);
  h.mgr(0).SetDialer([&h](const std::string&) -> base::Result<Link> { return h.LinkOf(0, 2); });
  h.SetFilter([](const Packet& p) {
    return !p.over_link && (p.from == 0 || p.to == 0) ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  ASSERT_TRUE(h.RunUntil([&] { return !tasks.empty(); }, 30));
  for (auto& t : std::exchange(tasks, {})) t();
  h.Pump();
  ASSERT_TRUE(h.RunUntil([&] { return h.PeerStatusOf(0, 2).path == "tls"; }, 5));
  h.Step();
  EXPECT_EQ(h.mgr(0).StateNamingForTest(gamma.pub),
            (std::vector<std::string>{"peers", "by_addr", "by_index", "table", "signed_records",
                                      "observed", "record_news", "own_vouches", "lastDial",
                                      "lastProbe"}));

  EXPECT_EQ(h.mgr(0).Reload(Stanzas(h, {1}), false, 0, 0), (Result{.removed = 1}));
  EXPECT_TRUE(h.mgr(0).StateNamingForTest(gamma.pub).empty());
  EXPECT_FALSE(h.LinkClosed(0, 2));
}

TEST(ReloadTest, AnAddedPeerIsContactedOnlyWhenAnEndpointIsKnown) {
  struct Case {
    const char* name;
    bool configured;  // gamma's stanza carries its endpoint
    bool cached;      // the table holds gamma's endpoint from the cache
    bool contacted;
  };
  const Case cases[] = {
      {"no endpoint anywhere", false, false, false},
      {"a cached endpoint", false, true, true},
      {"a configured endpoint", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h({"alpha", "beta", "gamma"}, Without(0, {"gamma"}));
    if (c.cached) {
      h.node(0).table->Add(h.node(2).pub, h.node(2).addr, discovery::SourceRemembered);
    }
    std::vector<config::Peer> peers = Stanzas(h, {1, 2});
    if (!c.configured) peers[1].Endpoints.clear();
    EXPECT_EQ(h.mgr(0).Reload(peers, false, 0, 0), (Result{.added = 1}));
    EXPECT_EQ(Initiations(h.Sent(), 0, h.node(2).addr), c.contacted ? 1u : 0u);
    EXPECT_EQ(h.Sent().size(), c.contacted ? 1u : 0u);
    h.Pump();
    EXPECT_EQ(h.PeerStatusOf(0, 2).state, c.contacted ? "up" : "down");
  }
}

// Reloads run on two threads at once, flipping alpha between two peer sets, while the main
// thread carries numbered packets between alpha and beta (kept in both sets), gamma and delta
// keep trying to reach alpha, a third thread reads the status, and the run loop is started and
// stopped. Every packet between alpha and beta must arrive, and no status may ever show a peer
// set that is half of one and half of the other.
TEST(ReloadTest, ReloadsRacingWithTrafficAStopAndEachOtherLoseNothingOfKeptPeers) {
  ManagerHarness h({"alpha", "beta", "gamma", "delta"});
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  const std::vector<config::Peer> small = Stanzas(h, {1});
  const std::vector<config::Peer> large = Stanzas(h, {1, 2, 3});

  constexpr int kReloadsEach = 100;
  std::atomic<int> reloaders_done{0};
  std::atomic<bool> done{false};
  std::atomic<int> half_sets{0};
  auto reloader = [&](bool start_large) {
    bool large_next = start_large;
    for (int i = 0; i < kReloadsEach; i++) {
      h.mgr(0).Reload(large_next ? large : small, false, 0, 0);
      large_next = !large_next;
    }
    reloaders_done++;
  };
  std::thread r1(reloader, true), r2(reloader, false);
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<std::string> names = PeerNames(h.mgr(0));
      if (names != std::vector<std::string>{"beta"} &&
          names != std::vector<std::string>{"beta", "delta", "gamma"}) {
        half_sets++;
      }
      h.mgr(0).Tick();
    }
  });
  std::stop_source stop;
  std::thread run([&] { h.mgr(0).Run(stop.get_token()); });

  // Numbered packets both ways, at least kMinPackets and until both reloaders are through.
  constexpr int kMinPackets = 50;
  int sent = 0;
  for (; sent < kMinPackets || reloaders_done.load() < 2; sent++) {
    h.mgr(0).HandleTUN(Echo(h.node(0), h.node(1), 8 + sent % 1000));
    h.mgr(1).HandleTUN(Echo(h.node(1), h.node(0), 8 + sent % 1000));
    h.mgr(2).HandleTUN(Echo(h.node(2), h.node(0)));
    h.mgr(3).HandleTUN(Echo(h.node(3), h.node(0)));
    if (sent == kMinPackets / 2) stop.request_stop();
    h.Pump();
  }
  run.join();
  done = true;
  r1.join();
  r2.join();
  reader.join();
  h.Pump();

  EXPECT_EQ(half_sets.load(), 0);
  auto sizes = [](const std::vector<std::vector<uint8_t>>& pkts, const peer::IPv6Bytes& src) {
    std::vector<size_t> out;
    for (const auto& p : pkts) {
      if (std::equal(src.begin(), src.end(), p.begin() + 8)) out.push_back(p.size());
    }
    return out;
  };
  std::vector<size_t> want;
  for (int i = 0; i < sent; i++) want.push_back(Echo(h.node(0), h.node(1), 8 + i % 1000).size());
  EXPECT_EQ(sizes(h.Delivered(1), h.node(0).overlay), want);
  EXPECT_EQ(sizes(h.Delivered(0), h.node(1).overlay), want);
  EXPECT_TRUE(h.Up(0, 1));
}

}  // namespace
}  // namespace veln::peer
