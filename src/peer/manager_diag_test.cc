// The operator's view of one peer and of this node's own endpoints: the path history with the
// reason of each change, the endpoint candidates with their sources, and the NAT report.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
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

std::vector<uint8_t> Ping(const ManagerHarness::Node& from, const ManagerHarness::Node& to) {
  std::vector<uint8_t> payload = {128, 0, 0, 0, 0, 0, 0, 1};
  return testing::IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, payload);
}

// (from, to, endpoint, reason) of each entry, oldest first.
using Change = std::tuple<std::string, std::string, std::string, std::string>;
std::vector<Change> Changes(const status::PeerDetail& d) {
  std::vector<Change> out;
  for (const status::PathChange& c : d.path_history)
    out.emplace_back(c.from, c.to, c.endpoint, c.reason);
  return out;
}

// gamma's datagrams to beta are held and handed over from `from` instead: the NAT in front of
// gamma picked a new mapping.
void Rebind(ManagerHarness& h, const base::AddrPort& from) {
  h.SetFilter(
      [](const Packet& p) { return p.from == 2 && p.to == 1 ? Verdict::kHold : Verdict::kPass; });
  h.mgr(2).HandleTUN(Ping(h.node(2), h.node(1)));
  h.Pump();
  for (Packet p : h.TakeHeld()) {
    p.from_addr = from;
    h.Deliver(p);
  }
  h.ClearFilter();
  h.Pump();
}

TEST(PeerDetailTest, PathHistoryNamesEachChangeAndItsReason) {
  // beta and gamma cannot reach each other directly at first; alpha relays.
  std::set<std::pair<size_t, size_t>> cut = {{1, 2}, {2, 1}};
  ManagerHarness h({"alpha", "beta", "gamma"}, nullptr,
                   [](size_t i, Manager::Options& o) { o.relay = i == 0; });
  h.SetFilter([&cut](const Packet& p) {
    return cut.contains({p.from, p.to}) ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  h.Step();
  ASSERT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");
  // The way opens; the next direct handshake takes the pair off the relay.
  cut.clear();
  ASSERT_TRUE(h.RunUntil([&] { return h.PeerStatusOf(1, 2).path == "direct"; }, 200));
  Rebind(h, EP("198.51.100.9:40000"));
  ASSERT_EQ(h.PeerStatusOf(1, 2).endpoint, "198.51.100.9:40000");

  std::optional<status::PeerDetail> d = h.mgr(1).PeerDetail("gamma");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->peer.name, "gamma");
  EXPECT_EQ(d->peer.path, "direct");
  const std::vector<Change> want = {
      {"direct", "relay(alpha)", "", "authenticated frame through the relay"},
      {"relay(alpha)", "direct", "192.0.2.3:51820", "authenticated direct frame"},
      {"direct", "direct", "198.51.100.9:40000", "authenticated frame from a new endpoint"},
  };
  EXPECT_EQ(Changes(*d), want);
  // Oldest first, each with its age.
  ASSERT_EQ(d->path_history.size(), 3u);
  EXPECT_GE(d->path_history[0].age, d->path_history[2].age);

  // The candidates with their sources, in trial order: the new mapping is confirmed, the one
  // before it remembered, the configured one (the same endpoint) not repeated.
  ASSERT_GE(d->endpoints.size(), 2u);
  EXPECT_EQ(d->endpoints[0].endpoint, "198.51.100.9:40000");
  EXPECT_EQ(d->endpoints[0].source, "confirmed");
  EXPECT_EQ(d->endpoints[0].age, 0ns);
  EXPECT_EQ(d->endpoints[1].endpoint, "192.0.2.3:51820");
  EXPECT_EQ(d->endpoints[1].source, "remembered");

  // The JSON form carries it all and reads back the same.
  auto back = status::DecodePeerDetail(status::EncodePeerDetail(*d));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *d);

  EXPECT_FALSE(h.mgr(1).PeerDetail("Gamma")) << "names are matched exactly";
  EXPECT_FALSE(h.mgr(1).PeerDetail("delta"));
}

TEST(PeerDetailTest, ARelayRemovedByReloadIsNoted) {
  std::set<std::pair<size_t, size_t>> cut = {{1, 2}, {2, 1}};
  ManagerHarness h({"alpha", "beta", "gamma"}, nullptr,
                   [](size_t i, Manager::Options& o) { o.relay = i == 0; });
  h.SetFilter([&cut](const Packet& p) {
    return cut.contains({p.from, p.to}) ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  h.Step();
  ASSERT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");
  std::vector<config::Peer> keep;
  for (const config::Peer& p : h.node(1).peers) {
    if (p.Name != "alpha") keep.push_back(p);
  }
  ASSERT_EQ(h.mgr(1).Reload(keep, false, 0, 0).removed, 1);
  std::optional<status::PeerDetail> d = h.mgr(1).PeerDetail("gamma");
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->path_history.empty());
  EXPECT_EQ(Changes(*d).back(),
            Change("relay(alpha)", "direct", "192.0.2.3:51820", "relay removed by reload"));
  // The history keeps the words, not the removed peer: nothing names alpha's key.
  EXPECT_TRUE(h.mgr(1).StateNamingForTest(h.node(0).pub).empty());
}

TEST(PeerDetailTest, PathHistoryKeepsTheNewestChanges) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  for (int i = 0; i < 12; i++) {
    Rebind(h,
           base::AddrPort(base::IPAddr::V4({198, 51, 100, 9}), static_cast<uint16_t>(40000 + i)));
  }
  std::optional<status::PeerDetail> d = h.mgr(1).PeerDetail("gamma");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->path_history.size(), kPathHistory);
  EXPECT_EQ(d->path_history.front().endpoint, "198.51.100.9:40004");
  EXPECT_EQ(d->path_history.back().endpoint, "198.51.100.9:40011");
  // Frames from the same endpoint change nothing.
  for (int i = 0; i < 5; i++) {
    h.mgr(2).HandleTUN(Ping(h.node(2), h.node(1)));
    h.Pump();
  }
  EXPECT_EQ(h.mgr(1).PeerDetail("gamma")->path_history.size(), kPathHistory);
}

TEST(PeerDetailTest, NatReportShowsWhatPeersObserved) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  h.mgr(0).SetListenPort(ManagerHarness::kPort);
  status::NatReport r = h.mgr(0).NatReport();
  EXPECT_EQ(r.listen_port, ManagerHarness::kPort);
  EXPECT_TRUE(r.observed.empty());
  EXPECT_EQ(status::NatVerdict(r), "no endpoint reported by peers yet");
  EXPECT_EQ(status::NatMappingLine(r), "port mapping: none");

  h.ConnectAll();
  // The peers report where they see alpha in their gossip rounds.
  ASSERT_TRUE(h.RunUntil([&] { return !h.mgr(0).NatReport().observed.empty(); }, 100));
  h.mgr(0).SetMappedEndpoint(EP("203.0.113.7:61000"));
  r = h.mgr(0).NatReport();
  ASSERT_EQ(r.observed.size(), 1u);
  EXPECT_EQ(r.observed[0].endpoint, "192.0.2.1:51820");
  EXPECT_EQ(r.observed[0].scope, "public");
  EXPECT_EQ(r.mapped_endpoint, "203.0.113.7:61000");
  EXPECT_EQ(status::NatVerdict(r), "the NAT keeps the port");
  EXPECT_EQ(status::NatMappingLine(r), "port mapping: 203.0.113.7:61000");
  auto back = status::DecodeNatReport(status::EncodeNatReport(r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace veln::peer
