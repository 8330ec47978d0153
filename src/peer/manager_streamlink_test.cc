// The stream-link fallback: when it dials and when not, the session it sets up over the link,
// rekeys on the link, relaying through the linked peer, and the way back to the direct path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "peer/manager.h"
#include "peer/testpackets.h"
#include "wire/mac.h"
#include "wire/messages.h"
#include "testing/manager_harness.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::ManagerHarness;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;
using testing::ICMPv6Payload;
using testing::IPv6Packet;

std::vector<uint8_t> Echo(const ManagerHarness::Node& from, const ManagerHarness::Node& to) {
  return IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, ICMPv6Payload(128, 8));
}

std::string TLSEndpointOf(const std::string& name) { return name + ".example:443"; }

// Drops every datagram to or from node n (link frames pass): n's network blocks UDP.
ManagerHarness::Filter BlockUDPOf(size_t n) {
  return [n](const Packet& p) {
    return !p.over_link && (p.from == n || p.to == n) ? Verdict::kDrop : Verdict::kPass;
  };
}

// Nodes whose managers start their dial tasks into a list the test runs on its own thread (a
// task takes the manager's lock, so it cannot run inside the pass that starts it), and whose
// stanzas carry a tls_endpoint for the peers `linkable` names.
class Lab {
 public:
  Lab(std::vector<std::string> names, std::vector<std::pair<size_t, size_t>> linkable,
      std::function<void(size_t, Manager::Options&)> options = nullptr)
      : h_(std::move(names),
           [linkable](size_t i, std::vector<config::Peer>& peers) {
             for (auto [from, to] : linkable) {
               if (from != i) continue;
               for (config::Peer& p : peers) {
                 if (p.Name == kNames()[to]) p.TLSEndpoint = TLSEndpointOf(p.Name);
               }
             }
           },
           [this, options](size_t i, Manager::Options& o) {
             o.start_task = [this](std::function<void()> t) { tasks_.push_back(std::move(t)); };
             if (options) options(i, o);
           }) {}

  // The names the constructor's peers are matched by; the tests use these.
  static const std::vector<std::string>& kNames() {
    static const std::vector<std::string> n{"alpha", "beta", "gamma"};
    return n;
  }

  ManagerHarness& h() { return h_; }

  // Node i dials by handing out its end of a link to the node whose tls_endpoint was asked for
  // (or fails with `fail` when it is not empty); every address asked for is recorded.
  void SetDialer(size_t i, std::string fail = "") {
    h_.mgr(i).SetDialer([this, i, fail](const std::string& address) -> base::Result<Link> {
      dialled_.push_back(address);
      if (!fail.empty()) return base::Fail(fail);
      for (size_t j = 0; j < h_.size(); j++) {
        if (address == TLSEndpointOf(h_.node(j).name)) return h_.LinkOf(i, j);
      }
      return base::Fail("no such endpoint");
    });
  }

  size_t PendingTasks() const { return tasks_.size(); }
  // Runs the dial tasks started so far, then pumps.
  void RunTasks() {
    for (auto& t : std::exchange(tasks_, {})) t();
    h_.Pump();
  }
  std::vector<std::string> TakeDialled() { return std::exchange(dialled_, {}); }

  // Node `from`'s network blocks UDP; its fallback, once it starts, dials its link to `to` and
  // the handshake runs over it. False if no dial started within 30 passes.
  bool DialedLink(size_t from, size_t to) {
    h_.AddLink(from, to);
    SetDialer(from);
    h_.SetFilter(BlockUDPOf(from));
    h_.ConnectAll();
    if (!h_.RunUntil([&] { return !tasks_.empty(); }, 30)) return false;
    RunTasks();
    return true;
  }

 private:
  std::vector<std::function<void()>> tasks_;
  std::vector<std::string> dialled_;
  ManagerHarness h_;
};

TEST(FallbackTest, WithoutADialerNothingIsDialled) {
  Lab lab({"alpha", "beta"}, {{0, 1}});
  auto& h = lab.h();
  h.SetFilter(BlockUDPOf(0));
  h.ConnectAll();
  for (int i = 0; i < 60; i++) h.Step();
  EXPECT_EQ(lab.PendingTasks(), 0u);
  EXPECT_EQ(h.CountLogs(0, {"dialing TLS fallback"}), 0u);
}

TEST(FallbackTest, DialsOnePeerPerPassAfterTheGraceAndEachAtMostEvery30s) {
  Lab lab({"alpha", "beta", "gamma"}, {{0, 1}, {0, 2}});
  auto& h = lab.h();
  lab.SetDialer(0, "dial tcp 192.0.2.9:443: connection refused");
  h.SetFilter(BlockUDPOf(0));
  h.ConnectAll();

  // No dial in the first 25 s, though nothing reaches alpha.
  for (int i = 0; i < 24; i++) h.Step();
  EXPECT_EQ(lab.PendingTasks(), 0u);

  // At 25 s one peer is dialled, at 26 s the other; the dial itself runs outside the pass.
  h.Step();
  ASSERT_EQ(lab.PendingTasks(), 1u);
  EXPECT_TRUE(lab.TakeDialled().empty());
  lab.RunTasks();
  std::vector<std::string> first = lab.TakeDialled();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(h.CountLogs(0, {"INFO no session over UDP; dialing TLS fallback",
                            "endpoint=" + first[0]}),
            1u);
  EXPECT_EQ(h.CountLogs(0, {"INFO tls fallback dial failed", "endpoint=" + first[0],
                            "connection refused"}),
            1u);
  h.Step();
  lab.RunTasks();
  std::vector<std::string> second = lab.TakeDialled();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  // Neither again within 30 s of its last attempt; then both again, one per pass, in order.
  for (int i = 0; i < 28; i++) h.Step();
  EXPECT_EQ(lab.PendingTasks(), 0u);
  h.Step();  // 55 s
  lab.RunTasks();
  EXPECT_EQ(lab.TakeDialled(), first);
  h.Step();
  lab.RunTasks();
  EXPECT_EQ(lab.TakeDialled(), second);

  // One fresh UDP session, with gamma, holds every dial back, beta's too (no session at all).
  h.SetFilter([](const Packet& p) {
    return !p.over_link && (p.from == 1 || p.to == 1) ? Verdict::kDrop : Verdict::kPass;
  });
  ASSERT_TRUE(h.RunUntil([&] { return h.Up(0, 2); }, 10));
  for (int i = 0; i < 70; i++) h.Step();
  ASSERT_EQ(h.PeerStatusOf(0, 1).state, "handshaking");
  EXPECT_EQ(lab.PendingTasks(), 0u);
}

TEST(FallbackTest, ALinkThatIsNoLongerNeededIsClosed) {
  Lab lab({"alpha", "beta"}, {{1, 0}});
  auto& h = lab.h();
  h.AddLink(1, 0);
  lab.SetDialer(1);
  h.SetFilter(BlockUDPOf(1));
  h.ConnectAll();
  for (int i = 0; i < 25; i++) h.Step();
  ASSERT_EQ(lab.PendingTasks(), 1u);

  // While the dial is in flight, UDP starts to pass and a session comes up.
  h.ClearFilter();
  ASSERT_TRUE(h.RunUntil([&] { return h.AllUp(); }, 10));
  lab.RunTasks();
  EXPECT_EQ(lab.TakeDialled(), std::vector<std::string>{TLSEndpointOf("alpha")});
  EXPECT_TRUE(h.LinkClosed(1, 0));
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "direct");
}

TEST(FallbackTest, ABadMac1OverALinkIsCountedAndGoesNoFurther) {
  Lab lab({"alpha", "beta"}, {});
  auto& h = lab.h();
  h.AddLink(0, 1);
  // An initiation's size (header, ephemeral key, sealed static key and stamp), then a mac1
  // made with the wrong key.
  std::vector<uint8_t> init(wire::kInitHeaderSize + 32 + 48 + 28 + wire::kMac1Size, 0x5a);
  init[0] = wire::kTypeHandshakeInit;
  h.mgr(0).HandleLink(h.LinkOf(0, 1), init);
  EXPECT_EQ(h.mgr(0).Mac1Drops(), 1u);
  EXPECT_EQ(h.mgr(0).HandshakeCryptoForTest(), 0u);
  EXPECT_EQ(h.mgr(0).ReplayDrops(), 0u);
}

// beta's network blocks UDP; alpha is on the internet and offers a stream link.
TEST(FallbackTest, ALinkCarriesTheSessionRekeysOnScheduleAndGivesWayToUDP) {
  Lab lab({"alpha", "beta"}, {{1, 0}});
  auto& h = lab.h();
  auto& alpha = h.node(0);
  auto& beta = h.node(1);
  ASSERT_TRUE(lab.DialedLink(1, 0));

  // The handshake runs over the link; alpha adopts it as beta's path when beta authenticates.
  ASSERT_TRUE(h.AllUp());
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "tls");
  EXPECT_EQ(h.PeerStatusOf(0, 1).path, "tls");
  EXPECT_EQ(h.CountLogs(1, {"INFO path changed", "peer=alpha", "from=direct", "to=tls"}), 1u);
  EXPECT_EQ(h.CountLogs(0, {"INFO path changed", "peer=beta", "from=direct", "to=tls"}), 1u);
  EXPECT_EQ(h.CountLogs(1, {"INFO session established", "peer=alpha", "path=tls"}), 1u);
  auto ping = Echo(beta, alpha);
  auto pong = Echo(alpha, beta);
  h.mgr(1).HandleTUN(ping);
  h.mgr(0).HandleTUN(pong);
  h.Pump();
  EXPECT_EQ(h.Delivered(0), std::vector<std::vector<uint8_t>>{ping});
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{pong});

  // Both sessions reach the rekey age at about 121 s; the initiations over the link, which is
  // each side's current (busy) path, are answered, so each side sends one, not one every 5 s.
  for (int i = 0; i < 115; i++) h.Step();
  h.ClearSent();
  for (int i = 0; i < 40; i++) {
    h.mgr(1).HandleTUN(ping);  // traffic all along
    h.Step();
  }
  auto sent = h.Sent();
  auto inits = [&](size_t from) {
    return std::count_if(sent.begin(), sent.end(), [&](const Packet& p) {
      return p.from == from && p.over_link && p.type() == wire::kTypeHandshakeInit;
    });
  };
  EXPECT_GE(inits(0) + inits(1), 1);
  EXPECT_LE(inits(0), 1);
  EXPECT_LE(inits(1), 1);
  EXPECT_GE(h.CountLogs(0, {"DEBUG session rekeyed", "peer=beta", "path=tls"}) +
                h.CountLogs(1, {"DEBUG session rekeyed", "peer=alpha", "path=tls"}),
            1u);
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "tls");
  EXPECT_LT(h.PeerStatusOf(1, 0).session_age, 40s);
  EXPECT_EQ(h.CountLogs(0, {"dropping duplicate/replayed handshake init"}), 0u);

  // beta keeps offering alpha the direct path: an empty session frame every 15 s to alpha's
  // endpoint, which the blocked network drops.
  size_t probes = std::count_if(sent.begin(), sent.end(), [&](const Packet& p) {
    return p.from == 1 && !p.over_link && p.to_addr == alpha.addr && p.type() == wire::kTypeData;
  });
  EXPECT_GE(probes, 2u);
  EXPECT_LE(probes, 3u);

  // The link ends: both sides forget it. With nothing fresh after 75 s, beta dials again.
  h.mgr(0).ClearLink(h.LinkOf(0, 1));
  h.mgr(1).ClearLink(h.LinkOf(1, 0));
  EXPECT_EQ(h.CountLogs(0, {"INFO tls link closed", "peer=beta"}), 1u);
  EXPECT_EQ(h.CountLogs(1, {"INFO tls link closed", "peer=alpha"}), 1u);
  ASSERT_TRUE(h.RunUntil([&] { return lab.PendingTasks() > 0; }, 90));
  lab.RunTasks();
  // alpha answers once beta's path is stale on its side too: alpha heard from beta last (the
  // pings), so that may take until one of beta's retries after the next 25 s.
  ASSERT_TRUE(h.RunUntil(
      [&] { return h.PeerStatusOf(1, 0).path == "tls" && h.PeerStatusOf(0, 1).path == "tls"; },
      40));

  // UDP passes again: the next probe takes alpha to the direct path, alpha's frames take beta.
  h.ClearFilter();
  ASSERT_TRUE(h.RunUntil(
      [&] {
        return h.PeerStatusOf(0, 1).path == "direct" && h.PeerStatusOf(1, 0).path == "direct";
      },
      20));
  EXPECT_EQ(h.CountLogs(0, {"INFO path changed", "peer=beta", "from=tls", "to=direct"}), 1u);
  EXPECT_EQ(h.CountLogs(1, {"INFO path changed", "peer=alpha", "from=tls", "to=direct"}), 1u);
  h.ClearSent();
  h.ClearDelivered(0);
  h.mgr(1).HandleTUN(ping);
  h.Pump();
  EXPECT_EQ(h.Delivered(0), std::vector<std::vector<uint8_t>>{ping});
  for (const Packet& p : h.Sent()) EXPECT_FALSE(p.over_link);
}

// Frames that keep arriving over a link beside a direct path prove the peer alive, not the direct
// path: once that path has carried nothing for 75 s the link takes over, traffic or not.
TEST(FallbackTest, FramesOverALinkDoNotKeepADeadDirectPathFresh) {
  Lab lab({"alpha", "beta"}, {});
  auto& h = lab.h();
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  ASSERT_EQ(h.PeerStatusOf(0, 1).path, "direct");
  // From now on everything between them goes over a link, and both send all the time.
  h.UseLink(0, 1);
  auto ping = Echo(h.node(0), h.node(1));
  auto pong = Echo(h.node(1), h.node(0));
  for (int i = 0; i < 70; i++) {
    h.mgr(0).HandleTUN(ping);
    h.mgr(1).HandleTUN(pong);
    h.Step();
  }
  EXPECT_EQ(h.PeerStatusOf(0, 1).path, "direct");
  ASSERT_TRUE(h.RunUntil(
      [&] {
        h.mgr(0).HandleTUN(ping);
        h.mgr(1).HandleTUN(pong);
        return h.PeerStatusOf(0, 1).path == "tls" && h.PeerStatusOf(1, 0).path == "tls";
      },
      10));
  EXPECT_TRUE(h.AllUp());
}

// beta's network blocks UDP; alpha relays and offers a stream link; gamma is on the internet and
// knows nothing of links. beta reaches gamma through alpha, over the link.
TEST(FallbackTest, ThePeerAtTheFarEndOfALinkRelaysToTheOthers) {
  Lab lab({"alpha", "beta", "gamma"}, {{1, 0}},
          [](size_t i, Manager::Options& o) { o.relay = i == 0; });
  auto& h = lab.h();
  ASSERT_TRUE(lab.DialedLink(1, 0));
  ASSERT_EQ(h.PeerStatusOf(1, 0).path, "tls");

  auto ping = Echo(h.node(1), h.node(2));
  ASSERT_TRUE(h.RunUntil(
      [&] {
        h.mgr(1).HandleTUN(ping);
        return h.Up(1, 2) && h.Up(2, 1);
      },
      30));
  EXPECT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");
  EXPECT_EQ(h.PeerStatusOf(2, 1).path, "relay(alpha)");
  h.Pump();
  h.ClearDelivered(2);
  h.mgr(1).HandleTUN(ping);
  h.Pump();
  EXPECT_EQ(h.Delivered(2), std::vector<std::vector<uint8_t>>{ping});
  auto pong = Echo(h.node(2), h.node(1));
  h.ClearDelivered(1);
  h.mgr(2).HandleTUN(pong);
  h.Pump();
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{pong});
  // Nothing of beta's went out over UDP and arrived.
  EXPECT_EQ(h.PeerStatusOf(1, 0).path, "tls");
}

}  // namespace
}  // namespace veln::peer
