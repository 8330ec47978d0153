// The faster reactions: the observed-endpoint report as soon as a session is up or the peer's
// endpoint changes, repeated until the peer's record shows it, and the probe of a path on which
// packets went out and nothing came back, and the re-handshake after a change of the host's
// addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/manager.h"
#include "peer/testpackets.h"
#include "status/status.h"
#include "testing/manager_harness.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::EP;
using veln::testing::ManagerHarness;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;

// A data frame carrying an observed-endpoint report of an IPv4 endpoint: header, kind, sub-type,
// 4 address bytes, 2 port bytes, tag.
constexpr size_t kReportFrame = session::kFrameOverhead + 2 + 6;

ManagerHarness Reacting(std::vector<std::string> names) {
  return ManagerHarness(std::move(names), nullptr, [](size_t, Manager::Options& o) {
    o.prompt_reports = true;
    o.probe_quiet_paths = true;
  });
}

size_t Reports(const std::vector<Packet>& sent, size_t from, size_t to) {
  size_t n = 0;
  for (const Packet& p : sent) {
    if (p.from == from && p.to == to && p.type() == wire::kTypeData &&
        p.bytes.size() == kReportFrame) {
      n++;
    }
  }
  return n;
}

size_t Inits(const std::vector<Packet>& sent, size_t from) {
  size_t n = 0;
  for (const Packet& p : sent) n += p.from == from && p.type() == wire::kTypeHandshakeInit;
  return n;
}

std::vector<uint8_t> Ping(const ManagerHarness::Node& from, const ManagerHarness::Node& to) {
  std::vector<uint8_t> payload = {128, 0, 0, 0, 0, 0, 0, 1};
  return testing::IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, payload);
}

TEST(PromptReportTest, BothEndsLearnTheirEndpointWithTheHandshake) {
  ManagerHarness h = Reacting({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();  // no maintenance pass, no gossip round yet
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.CountLogs(1, {"learned observed endpoint", "endpoint=192.0.2.2:51820"}), 1u);
  EXPECT_EQ(h.CountLogs(0, {"learned observed endpoint", "endpoint=192.0.2.1:51820"}), 1u);
}

TEST(PromptReportTest, RepeatsAt1248sUntilThePeersRecordShowsIt) {
  // beta never hears the reports (nor anything else that size), so its record never lists
  // 192.0.2.2: alpha repeats the report 1, 2, 4 and 8 s apart, then leaves it to the rounds.
  ManagerHarness lost = Reacting({"alpha", "beta"});
  lost.SetFilter([](const Packet& p) {
    return p.from == 0 && p.bytes.size() == kReportFrame ? Verdict::kDrop : Verdict::kPass;
  });
  lost.mgr(0).Connect();
  lost.Pump();
  ASSERT_TRUE(lost.AllUp());
  std::vector<int> at;
  if (Reports(lost.Sent(), 0, 1) > 0) at.push_back(0);
  for (int t = 1; t <= 29; t++) {
    lost.ClearSent();
    lost.Step();
    const size_t n = Reports(lost.Sent(), 0, 1);
    for (size_t i = 0; i < n; i++) at.push_back(t);
  }
  // 0, 1, 3, 7, 15 the prompt series; 1 is also the first gossip round (asked for by the new
  // session), which carries a report of its own.
  EXPECT_EQ(at, (std::vector<int>{0, 1, 1, 3, 7, 15}));

  // Where beta hears them, it advertises the endpoint in its next record and alpha stops.
  ManagerHarness heard = Reacting({"alpha", "beta"});
  heard.mgr(0).Connect();
  heard.Pump();
  heard.ClearSent();
  for (int t = 1; t <= 29; t++) heard.Step();
  EXPECT_EQ(Reports(heard.Sent(), 0, 1), 2u)
      << "the first repeat and the first gossip round's, both at 1 s, before beta's record came";
}

TEST(PromptReportTest, ANewEndpointIsReportedAtOnce) {
  ManagerHarness h = Reacting({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  for (int t = 0; t < 20; t++) h.Step();
  ASSERT_EQ(h.CountLogs(1, {"learned observed endpoint"}), 1u);

  // beta's NAT gives it a new port: its next packet comes from there, and alpha tells it within
  // the same exchange, long before the next gossip round.
  h.node(1).addr = EP("192.0.2.2:6000");
  h.mgr(1).HandleTUN(Ping(h.node(1), h.node(0)));
  h.Pump();
  EXPECT_EQ(h.PeerStatusOf(0, 1).endpoint, "192.0.2.2:6000");
  EXPECT_EQ(h.CountLogs(1, {"learned observed endpoint", "endpoint=192.0.2.2:6000"}), 1u);
}

TEST(QuietPathProbeTest, NothingBackFor2sAfterSendingStartsAHandshakeAtMostEvery10s) {
  ManagerHarness h = Reacting({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  for (int t = 0; t < 10; t++) h.Step();

  // Answered traffic: no probe, however long it goes on.
  h.ClearSent();
  for (int t = 0; t < 30; t++) {
    h.mgr(0).HandleTUN(Ping(h.node(0), h.node(1)));
    h.mgr(1).HandleTUN(Ping(h.node(1), h.node(0)));
    h.Step();
  }
  EXPECT_EQ(Inits(h.Sent(), 0), 0u);
  EXPECT_EQ(h.CountLogs(0, {"probing the path"}), 0u);

  // beta's way back is cut: 2 s after alpha's first packet without answer, alpha starts a
  // handshake; beta's response is lost too, so the handshake is retried as usual, and the probe
  // itself comes again no sooner than 10 s later.
  h.SetFilter([](const Packet& p) { return p.from == 1 ? Verdict::kDrop : Verdict::kPass; });
  h.ClearSent();
  h.clock().Advance(500ms);
  h.mgr(0).HandleTUN(Ping(h.node(0), h.node(1)));
  h.Step();
  EXPECT_EQ(Inits(h.Sent(), 0), 0u) << "1 s: not yet";
  h.Step();
  EXPECT_EQ(Inits(h.Sent(), 0), 1u) << "2 s: probed";
  EXPECT_EQ(h.CountLogs(0, {"DEBUG nothing back since sending; probing the path", "peer=beta",
                            "path=direct", "sent_age=2s"}),
            1u);
  for (int t = 0; t < 25; t++) {
    h.mgr(0).HandleTUN(Ping(h.node(0), h.node(1)));
    h.Step();
  }
  EXPECT_EQ(h.CountLogs(0, {"probing the path"}), 3u) << "at 2, 12 and 22 s";
  // The silence still reaches the stale mark and is reported once, the probe's handshake being
  // the restart.
  for (int t = 0; t < 60; t++) h.Step();
  EXPECT_EQ(h.CountLogs(0, {"INFO session stale; re-handshaking", "peer=beta"}), 1u);

  // The way back heals: the outstanding initiation's next retry completes, and answers flow.
  h.ClearFilter();
  ASSERT_TRUE(h.RunUntil([&] { return h.CountLogs(0, {"session rekeyed"}) > 0; }, 6));
  h.ClearDelivered(0);
  h.mgr(1).HandleTUN(Ping(h.node(1), h.node(0)));
  h.Pump();
  EXPECT_EQ(h.Delivered(0).size(), 1u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).health, "ok");
}

TEST(AddressChangeTest, NewLocalEndpointsAreAdvertisedAndEveryPeerIsReHandshakenAtOnce) {
  // alpha's local endpoints come from SetLocalEndpoints, as in the daemon.
  ManagerHarness h({"alpha", "beta", "gamma"}, nullptr, [](size_t i, Manager::Options& o) {
    if (i == 0) o.local_endpoints = nullptr;
  });
  h.mgr(0).SetLocalEndpoints({EP("10.0.0.5:51820")});
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.mgr(0).AdvertisedEndpointsForTest(),
            std::vector<base::AddrPort>{EP("10.0.0.5:51820")});
  for (int i = 0; i < 40; i++) h.Step();  // past the first rounds

  auto inits = [&] {
    size_t n = 0;
    for (const Packet& p : h.Sent()) n += p.from == 0 && p.type() == wire::kTypeHandshakeInit;
    return n;
  };
  h.ClearSent();
  h.mgr(0).HostAddressesChanged({EP("10.9.0.5:51820")});
  EXPECT_EQ(h.CountLogs(0, {"INFO host addresses changed; re-handshaking peers"}), 1u);
  EXPECT_EQ(inits(), 2u) << "one initiation to each peer, at its endpoint";
  h.Pump();
  EXPECT_TRUE(h.AllUp());
  EXPECT_EQ(h.mgr(0).AdvertisedEndpointsForTest().back(), EP("10.9.0.5:51820"));
  // The peers hear of the new endpoint with the next pass's round, not in half a minute.
  h.Step();
  EXPECT_TRUE(h.RunUntil(
      [&] {
        const auto c = h.node(1).table->Candidates(h.node(0).pub);
        return std::find(c.begin(), c.end(), EP("10.9.0.5:51820")) != c.end();
      },
      1));

  // A burst of changes reacts once per 2 s: the second call only stores its list.
  h.ClearSent();
  h.mgr(0).HostAddressesChanged({EP("10.9.0.6:51820")});
  EXPECT_EQ(inits(), 0u);
  EXPECT_EQ(h.mgr(0).AdvertisedEndpointsForTest().back(), EP("10.9.0.6:51820"));
  h.Step();
  h.Pump();
  h.ClearSent();
  h.mgr(0).HostAddressesChanged({EP("10.9.0.6:51820")});
  EXPECT_EQ(inits(), 2u);
  EXPECT_EQ(h.CountLogs(0, {"host addresses changed"}), 2u);
}

TEST(AddressChangeTest, ARelayedPeerIsOfferedThroughTheRelaysToo) {
  // beta and gamma cannot meet directly; after beta's addresses change, its new initiation to
  // gamma goes to gamma's endpoint and through alpha, which relays.
  ManagerHarness h({"alpha", "beta", "gamma"}, nullptr,
                   [](size_t i, Manager::Options& o) { o.relay = i == 0; });
  h.SetFilter([](const Packet& p) {
    const bool between = (p.from == 1 && p.to == 2) || (p.from == 2 && p.to == 1);
    return between ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  h.Step();
  ASSERT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");
  for (int i = 0; i < 10; i++) h.Step();
  h.ClearSent();
  h.mgr(1).HostAddressesChanged({});
  // The relay-forward frame of an initiation: frame overhead, kind and sub-type, key, message.
  constexpr size_t kRelayedInit = session::kFrameOverhead + 2 + 32 + wire::kInitHeaderSize + 108;
  size_t relayed = 0;
  for (const Packet& p : h.Sent()) {
    relayed += p.from == 1 && p.to == 0 && p.bytes.size() == kRelayedInit;
  }
  EXPECT_GE(relayed, 1u);
  h.Pump();
  EXPECT_TRUE(h.Up(1, 2) && h.Up(2, 1));
  EXPECT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");
}

TEST(QuietPathProbeTest, ADirectPathThatBreaksOnTheFarSideMovesToTheRelayWithin3s) {
  // beta and gamma talk directly; then gamma's side drops everything from beta directly (its
  // NAT no longer knows beta's new address) while alpha, which relays, still reaches both.
  ManagerHarness h({"alpha", "beta", "gamma"}, nullptr, [](size_t i, Manager::Options& o) {
    o.prompt_reports = true;
    o.probe_quiet_paths = true;
    o.relay = i == 0;
  });
  bool broken = false;
  h.SetFilter([&](const Packet& p) {
    const bool between = (p.from == 1 && p.to == 2) || (p.from == 2 && p.to == 1);
    return broken && between ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  for (int i = 0; i < 10; i++) h.Step();
  ASSERT_EQ(h.PeerStatusOf(1, 2).path, "direct");
  ASSERT_EQ(h.PeerStatusOf(2, 1).path, "direct");

  broken = true;
  const auto ping = testing::IPv6Packet(h.node(1).overlay, h.node(2).overlay, kProtoICMPv6,
                                        testing::ICMPv6Payload(128, 8));
  // beta sends every 250 ms, and a pass runs every second.
  int resumed_ms = -1;
  for (int ms = 0; ms <= 5000 && resumed_ms < 0; ms += 250) {
    h.ClearDelivered(2);
    h.mgr(1).HandleTUN(ping);
    h.Pump();
    if (!h.Delivered(2).empty()) resumed_ms = ms;
    if (ms % 1000 == 750) {
      h.Step(250ms);
    } else {
      h.clock().Advance(250ms);
    }
  }
  EXPECT_GE(resumed_ms, 2000) << "the path is probed after 2 s of silence";
  EXPECT_LE(resumed_ms, 3000);
  EXPECT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");
  // gamma follows once beta's frames have come through alpha for 2 s.
  for (int i = 0; i < 4; i++) {
    h.mgr(1).HandleTUN(ping);
    h.Step();
  }
  EXPECT_EQ(h.PeerStatusOf(2, 1).path, "relay(alpha)");
  const auto back = testing::IPv6Packet(h.node(2).overlay, h.node(1).overlay, kProtoICMPv6,
                                        testing::ICMPv6Payload(129, 8));
  h.ClearDelivered(1);
  h.mgr(2).HandleTUN(back);
  h.Pump();
  EXPECT_EQ(h.Delivered(1).size(), 1u);
}

}  // namespace
}  // namespace veln::peer
