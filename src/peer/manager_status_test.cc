// The status snapshot tells the truth about a path: a peer up on a path that carries nothing back
// is quiet, the last handshake's age survives the loss of its session, and a peer never reached
// shows the endpoints this node would try.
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

std::vector<uint8_t> Ping(const ManagerHarness::Node& from, const ManagerHarness::Node& to) {
  std::vector<uint8_t> payload = {128, 0, 0, 0, 0, 0, 0, 1};
  return testing::IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, payload);
}

TEST(StatusTruthTest, APeerThatSendsNothingBackTurnsQuietWhileStillUp) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.PeerStatusOf(0, 1).health, "ok");
  EXPECT_EQ(h.PeerStatusOf(1, 0).health, "ok");

  // Idle both ways for minutes: keepalives keep each end hearing the other.
  for (int i = 0; i < 100; i++) h.Step();
  EXPECT_EQ(h.PeerStatusOf(0, 1).health, "ok");
  EXPECT_EQ(h.PeerStatusOf(0, 1).last_handshake_age, 100s);

  // Nothing from beta reaches alpha any more, while alpha keeps sending.
  h.SetFilter([](const Packet& p) { return p.from == 1 ? Verdict::kDrop : Verdict::kPass; });
  base::Duration quiet_at{};
  for (int i = 1; i <= 60; i++) {
    h.mgr(0).HandleTUN(Ping(h.node(0), h.node(1)));
    h.Step();
    const status::PeerStatus ps = h.PeerStatusOf(0, 1);
    ASSERT_EQ(ps.state, "up") << "the state word stays as it was";
    if (ps.health == "quiet" && quiet_at == base::Duration{}) quiet_at = ps.last_recv_age;
  }
  EXPECT_GE(quiet_at, kQuietAfter);
  EXPECT_LT(quiet_at, kQuietAfter + 2s);
  const std::string json = status::EncodeStatus(h.mgr(0).Status());
  EXPECT_NE(json.find("\"state\":\"up\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"health\":\"quiet\""), std::string::npos) << json;
  // beta hears alpha fine and says so.
  EXPECT_EQ(h.PeerStatusOf(1, 0).health, "ok");

  // One frame back is enough.
  h.ClearFilter();
  h.mgr(1).HandleTUN(Ping(h.node(1), h.node(0)));
  h.Pump();
  EXPECT_EQ(h.PeerStatusOf(0, 1).health, "ok");
}

TEST(StatusTruthTest, APeerNeverReachedShowsItsCandidatesAndNoHealth) {
  // alpha knows gamma only by key: no configured endpoint; gossip-like knowledge fills the
  // table.
  ManagerHarness h({"alpha", "beta", "gamma"}, [](size_t i, std::vector<config::Peer>& peers) {
    if (i != 0) return;
    for (config::Peer& p : peers) {
      if (p.Name == "gamma") p.Endpoints.clear();
    }
  });
  status::PeerStatus ps = h.PeerStatusOf(0, 2);
  EXPECT_EQ(ps.state, "down");
  EXPECT_EQ(ps.health, "none");
  EXPECT_EQ(ps.endpoint, "");
  EXPECT_TRUE(ps.candidates.empty());
  EXPECT_EQ(ps.last_handshake_age, 0ns);

  h.node(0).table->Add(h.node(2).pub, EP("198.51.100.3:7000"), discovery::SourceAdvertised);
  h.node(0).table->Add(h.node(2).pub, EP("[2001:db8::3]:7000"), discovery::SourceAdvertised);
  ps = h.PeerStatusOf(0, 2);
  // In the order a handshake would try them (same source and age: as learned).
  EXPECT_EQ(ps.candidates, (std::vector<std::string>{"198.51.100.3:7000", "[2001:db8::3]:7000"}));
  // A configured peer lists its configured endpoint as its candidate.
  EXPECT_EQ(h.PeerStatusOf(0, 1).candidates, std::vector<std::string>{"192.0.2.2:51820"});
}

}  // namespace
}  // namespace veln::peer

namespace veln::peer {
namespace {

// The round trip of a handshake this node made is in the status: from the initiation to its
// response, here 7 ms there and 5 ms back; the answering end times nothing.
TEST(StatusTruthTest, TheRoundTripOfAHandshakeThisNodeMadeIsShown) {
  ManagerHarness h({"alpha", "beta"});
  EXPECT_EQ(h.PeerStatusOf(0, 1).rtt, 0ns);
  h.mgr(0).Connect();
  h.clock().Advance(7ms);
  ASSERT_EQ(h.Pump(1), 1u);  // the initiation reaches beta; its response waits in the queue
  h.clock().Advance(5ms);
  h.Pump();
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.PeerStatusOf(0, 1).rtt, 12ms);
  EXPECT_EQ(h.PeerStatusOf(1, 0).rtt, 0ns);
  const std::string json = status::EncodeStatus(h.mgr(0).Status());
  EXPECT_NE(json.find("\"rtt\":12000000"), std::string::npos) << json;
}

}  // namespace
}  // namespace veln::peer
