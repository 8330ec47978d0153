// Handshakes under stress: responses that arrive after the initiator has moved on, session
// confirmation, floods of replayed initiations and replays after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "peer/manager.h"
#include "peer/testpackets.h"
#include "status/status.h"
#include "testing/manager_harness.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::ManagerHarness;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;

std::vector<uint8_t> Ping(const ManagerHarness::Node& from, const ManagerHarness::Node& to,
                          uint8_t seq) {
  std::vector<uint8_t> payload = {128, 0, 0, 0, 0, 0, 0, seq};
  return testing::IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, payload);
}

// The last initiation node `from` sent, as it went on the wire (with mac1).
std::vector<uint8_t> LastInitFrom(ManagerHarness& h, size_t from) {
  std::vector<uint8_t> init;
  for (const Packet& p : h.Sent()) {
    if (p.from == from && p.type() == wire::kTypeHandshakeInit) init = p.bytes;
  }
  return init;
}

// Every response spends `delay` in flight; everything else passes at once.
class DelayedResponses {
 public:
  DelayedResponses(ManagerHarness& h, base::Duration delay) : h_(h), delay_(delay) {
    h_.SetFilter([](const Packet& p) {
      return p.type() == wire::kTypeHandshakeResp ? Verdict::kHold : Verdict::kPass;
    });
  }
  // Takes newly held responses and delivers those whose time has come.
  void Service() {
    for (Packet& p : h_.TakeHeld()) in_flight_.emplace_back(h_.clock().Now() + delay_, p);
    bool any = false;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->first <= h_.clock().Now()) {
        h_.Deliver(it->second);
        it = in_flight_.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    if (any) h_.Pump();
  }
  void Stop() {
    h_.ClearFilter();
    for (auto& [when, p] : in_flight_) h_.Deliver(p);
    in_flight_.clear();
    h_.Pump();
  }

 private:
  ManagerHarness& h_;
  base::Duration delay_;
  std::vector<std::pair<base::MonoTime, Packet>> in_flight_;
};

// Under load a response can arrive after its initiator has retried. The initiator then ignores
// it (its index was replaced), so the responder must not start sending on the session that
// response made: it keeps its previous session until the initiator uses the new one. Here every
// response takes 6 s, longer than the 5 s retry, so beta's rekey never completes; traffic must
// go on flowing both ways on the old sessions all the while.
TEST(HandshakeTest, ResponsesLaterThanTheRetryLoseNoTraffic) {
  ManagerHarness h({"alpha", "beta"});
  h.ConnectSecondOlder(2s);  // beta alone reaches the rekey age first
  ASSERT_TRUE(h.AllUp());
  auto& a = h.node(0);
  auto& b = h.node(1);

  DelayedResponses delayed(h, 6s);
  uint8_t seq = 0;
  size_t sent_ab = 0, sent_ba = 0;
  for (int i = 0; i < 160; i++) {  // past beta's rekey at 121 s and then alpha's at 122 s
    h.mgr(0).HandleTUN(Ping(a, b, seq));
    h.mgr(1).HandleTUN(Ping(b, a, seq++));
    sent_ab++;
    sent_ba++;
    h.Step();
    delayed.Service();
  }
  // Both sides kept trying, each answer came too late.
  EXPECT_GE(h.CountLogs(1, {"handshake answered"}), 3u);
  EXPECT_GE(h.CountLogs(0, {"handshake answered"}), 3u);
  EXPECT_EQ(h.CountLogs(0, {"session rekeyed"}), 0u);
  EXPECT_EQ(h.CountLogs(1, {"session rekeyed"}), 0u);
  EXPECT_EQ(h.Delivered(1).size(), sent_ab);
  EXPECT_EQ(h.Delivered(0).size(), sent_ba);
  EXPECT_EQ(h.PeerStatusOf(0, 1).rx_pkts, sent_ba);
  EXPECT_EQ(h.PeerStatusOf(1, 0).rx_pkts, sent_ab);
  EXPECT_EQ(h.mgr(0).StaleIndexDrops(), 0u);
  EXPECT_EQ(h.mgr(1).StaleIndexDrops(), 0u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).rx_drops + h.PeerStatusOf(1, 0).rx_drops, 0u);

  // Once answers arrive in time again, the next retries complete and traffic moves over.
  delayed.Stop();
  ASSERT_TRUE(h.RunUntil([&] { return h.CountLogs(0, {"session rekeyed"}) > 0; }, 10));
  ASSERT_TRUE(h.RunUntil([&] { return h.CountLogs(1, {"session rekeyed"}) > 0; }, 10));
  h.ClearDelivered(0);
  h.ClearDelivered(1);
  h.mgr(0).HandleTUN(Ping(a, b, seq));
  h.mgr(1).HandleTUN(Ping(b, a, seq));
  h.Pump();
  EXPECT_EQ(h.Delivered(1).size(), 1u);
  EXPECT_EQ(h.Delivered(0).size(), 1u);
  EXPECT_LT(h.PeerStatusOf(0, 1).session_age, 10s);
  EXPECT_LT(h.PeerStatusOf(1, 0).session_age, 10s);
  EXPECT_EQ(h.mgr(0).StaleIndexDrops() + h.mgr(1).StaleIndexDrops(), 0u);
}

// A newcomer (alpha) whose introducer (beta) does not list it yet: beta answers nothing on the
// wire but logs, throttled, the key's fingerprint and where it came from; alpha logs, now and
// then, that beta does not answer. Once beta lists alpha, the next retry connects.
TEST(HandshakeTest, AnInitiationFromANonMemberIsLoggedAndUnanswered) {
  ManagerHarness h({"alpha", "beta"}, [](size_t i, std::vector<config::Peer>& peers) {
    if (i == 1) peers.clear();  // beta does not know alpha
  });
  h.mgr(0).Connect();
  h.Pump();
  for (int i = 0; i < 31; i++) h.Step();  // 31 s: alpha's 7th initiation went out at 30 s
  for (const Packet& p : h.Sent()) EXPECT_NE(p.from, 1u) << "beta sent something";
  const std::string fingerprint = "key=" + h.node(0).pub.String().substr(0, 8);
  const std::string from = "from=" + h.node(0).addr.String();
  const size_t nonmember =
      h.CountLogs(1, {"INFO handshake from a key that is not a peer", fingerprint, from});
  EXPECT_GE(nonmember, 3u);  // one line per 10 s for seven initiations
  EXPECT_LE(nonmember, 4u);
  EXPECT_EQ(h.CountLogs(0, {"INFO peer does not answer handshakes", "peer=beta", "initiations=3",
                            "endpoint=" + h.node(1).addr.String()}),
            1u);
  EXPECT_EQ(h.CountLogs(0, {"peer does not answer handshakes", "initiations=6"}), 1u);
  EXPECT_EQ(h.CountLogs(0, {"peer does not answer handshakes"}), 2u);

  config::Peer alpha;
  alpha.Name = "alpha";
  alpha.PubKey = h.node(0).pub.String();
  h.mgr(1).Reload({alpha}, false, 0, 0);
  ASSERT_TRUE(h.RunUntil([&] { return h.AllUp(); }, 10));
  EXPECT_EQ(h.CountLogs(0, {"peer does not answer handshakes"}), 2u);
}

TEST(HandshakeTest, InitiatorConfirmsWithAnEmptyFrameAndAPeerThatDoesNotStillConfirms) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(0).Connect();
  // Step by step: the initiation, the response, then alpha's empty frame at once.
  ASSERT_EQ(h.Pump(1), 1u);
  EXPECT_EQ(h.PeerStatusOf(1, 0).state, "handshaking") << "beta answered but waits";
  EXPECT_EQ(h.PeerStatusOf(1, 0).endpoint, "192.0.2.1:51820");
  ASSERT_EQ(h.Pump(1), 1u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).state, "up");
  auto queued = h.Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type(), wire::kTypeData);
  EXPECT_EQ(queued[0].bytes.size(), 32u) << "an empty frame";
  EXPECT_EQ(queued[0].from, 0u);
  h.Pump();
  EXPECT_EQ(h.PeerStatusOf(1, 0).state, "up");
  EXPECT_EQ(h.CountLogs(1, {"INFO session established", "peer=alpha", "path=direct"}), 1u);

  // A peer that sends no such frame (here: it is lost) confirms with its next packet; until
  // then beta sends nothing on the new session and its own packets start its own handshake.
  ManagerHarness g({"alpha", "beta"});
  g.SetFilter([](const Packet& p) {
    return p.type() == wire::kTypeData && p.bytes.size() == 32 ? Verdict::kDrop : Verdict::kPass;
  });
  g.mgr(0).Connect();
  g.Pump();
  EXPECT_EQ(g.PeerStatusOf(0, 1).state, "up");
  EXPECT_EQ(g.PeerStatusOf(1, 0).state, "handshaking");
  auto ping = Ping(g.node(0), g.node(1), 1);
  g.mgr(0).HandleTUN(ping);
  g.Pump();
  EXPECT_EQ(g.Delivered(1), std::vector<std::vector<uint8_t>>{ping});
  EXPECT_EQ(g.PeerStatusOf(1, 0).state, "up");
  auto pong = Ping(g.node(1), g.node(0), 2);
  g.mgr(1).HandleTUN(pong);
  g.Pump();
  EXPECT_EQ(g.Delivered(0), std::vector<std::vector<uint8_t>>{pong});
  EXPECT_EQ(g.PeerStatusOf(1, 0).tx_drops, 0u);
}

// Reading an initiation is Diffie-Hellman work that needs only the node's own keys: it happens
// before the manager lock is taken. Initiations that fail to read (here: made for another node,
// with a valid mac1) never take the lock at all, so they finish while another thread holds it.
TEST(HandshakeTest, InitiationsAreReadOutsideTheManagerLock) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(0, 1));

  // gamma's initiation to beta: valid mac1 (one network key), sealed for beta's static key.
  h.SetFilter([](const Packet&) { return Verdict::kHold; });
  h.mgr(2).HandleTUN(Ping(h.node(2), h.node(1), 1));
  h.Pump();
  std::vector<uint8_t> for_beta;
  for (const Packet& p : h.TakeHeld()) {
    if (p.type() == wire::kTypeHandshakeInit && p.to == 1) for_beta = p.bytes;
  }
  ASSERT_FALSE(for_beta.empty());

  // Park a thread inside alpha's lock: its deliver function blocks until released.
  h.mgr(1).HandleTUN(Ping(h.node(1), h.node(0), 2));
  h.Pump();
  auto held = h.TakeHeld();
  ASSERT_EQ(held.size(), 1u);
  ManagerHarness::LockHolder inside(h, 0, held[0]);

  // If reading needed the lock, this would never finish.
  const uint64_t before = h.mgr(0).HandshakeCryptoForTest();
  for (uint8_t i = 1; i <= 100; i++) {
    h.mgr(0).HandleUDP(base::AddrPort(base::IPAddr::V4({198, 51, 100, i}), 7000), for_beta);
  }
  EXPECT_EQ(h.mgr(0).HandshakeCryptoForTest() - before, 100u);
  inside.Release();
  EXPECT_EQ(h.mgr(0).ReplayDrops(), 0u) << "unreadable initiations are not counted";
  EXPECT_EQ(h.mgr(0).HandshakeRateDrops(), 0u);
}

// A captured initiation keeps its mac1 forever. Replayed from a few hosts at 20 per millisecond
// each, it reaches Diffie-Hellman only as often as each source's bucket allows (5 at once, then
// 20 a second), and the two managers' traffic is unaffected.
TEST(HandshakeTest, FloodOfReplayedInitiationsIsHeldToTheBuckets) {
  ManagerHarness h({"alpha", "beta"});
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());
  const std::vector<uint8_t> init = LastInitFrom(h, 0);
  ASSERT_EQ(init.size(), 132u);
  const base::AddrPort attackers[] = {
      base::AddrPort(base::IPAddr::V4({203, 0, 113, 1}), 4000),
      base::AddrPort(base::IPAddr::V4({203, 0, 113, 2}), 4000),
      base::AddrPort(base::IPAddr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                     4000),
  };
  const uint64_t crypto_before = h.mgr(1).HandshakeCryptoForTest();
  h.ClearSent();

  size_t offered = 0, pings = 0;
  for (int ms = 0; ms < 1000; ms++) {
    for (const base::AddrPort& from : attackers) {
      for (int i = 0; i < 20; i++) {
        // Each copy from a new port: the bucket belongs to the address.
        h.mgr(1).HandleUDP(base::AddrPort(from.addr(), static_cast<uint16_t>(4000 + i)), init);
        offered++;
      }
    }
    if (ms % 10 == 0) {
      h.mgr(0).HandleTUN(Ping(h.node(0), h.node(1), static_cast<uint8_t>(pings)));
      h.mgr(1).HandleTUN(Ping(h.node(1), h.node(0), static_cast<uint8_t>(pings)));
      pings++;
      h.Pump();
    }
    h.clock().Advance(1ms);
  }
  // Per source: 5 at once, then one each 50 ms (at 50, 100, ..., 950 ms).
  const uint64_t allowed = 3 * (5 + 19);
  EXPECT_EQ(h.mgr(1).HandshakeCryptoForTest() - crypto_before, allowed);
  EXPECT_EQ(h.mgr(1).HandshakeRateDrops(), offered - allowed);
  EXPECT_EQ(h.mgr(1).ReplayDrops(), allowed) << "every one that got through is an old stamp";
  status::Status st = h.mgr(1).Status();
  EXPECT_EQ(st.node.handshake_rate_drops, offered - allowed);
  EXPECT_NE(status::EncodeStatus(st).find("\"handshake_rate_drops\":" +
                                          std::to_string(offered - allowed)),
            std::string::npos);
  EXPECT_EQ(h.CountLogs(1, {"WARN dropping handshake messages over the rate limit", "total=1"}),
            1u);
  EXPECT_EQ(h.CountLogs(1, {"over the rate limit"}), 1u) << "one line per 30 s";

  // Nothing answered the flood, and the managers' own traffic all arrived.
  for (const Packet& p : h.Sent()) EXPECT_NE(p.to, ManagerHarness::kNowhere);
  EXPECT_EQ(h.Delivered(1).size(), pings);
  EXPECT_EQ(h.Delivered(0).size(), pings);
  EXPECT_EQ(h.PeerStatusOf(1, 0).endpoint, "192.0.2.1:51820");

  // The peer's own handshakes come from another address and are not held back.
  h.clock().Advance(31s);
  h.mgr(1).HandleUDP(attackers[0], init);
  EXPECT_EQ(h.CountLogs(1, {"over the rate limit"}), 1u) << "the bucket had refilled";
  ASSERT_TRUE(h.RunUntil([&] { return h.CountLogs(0, {"session rekeyed"}) > 0; }, 130));
  EXPECT_TRUE(h.AllUp());
}

// After a restart the replay floor is zero, so an initiation recorded before it passes the
// replay test. It must not replace the live session nor move the peer's endpoint to the sender
// of the replay: nothing changes until the peer uses the session, which the replayer cannot.
TEST(HandshakeTest, ReplayAfterRestartLeavesTheLiveSessionAndEndpoint) {
  ManagerHarness h({"alpha", "beta"});
  auto& a = h.node(0);
  auto& b = h.node(1);
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());
  const std::vector<uint8_t> recorded = LastInitFrom(h, 0);

  h.clock().Advance(30s);
  h.Restart(1);
  h.mgr(1).Connect();
  h.Pump();
  ASSERT_TRUE(h.AllUp());
  h.clock().Advance(5s);
  const status::PeerStatus before = h.PeerStatusOf(1, 0);
  ASSERT_EQ(before.endpoint, "192.0.2.1:51820");
  ASSERT_EQ(before.session_age, 5s);

  const base::AddrPort replayer(base::IPAddr::V4({203, 0, 113, 9}), 4444);
  h.ClearSent();
  h.mgr(1).HandleUDP(replayer, recorded);
  EXPECT_EQ(h.mgr(1).ReplayDrops(), 0u) << "the stamp is newer than the empty floor";
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), wire::kTypeHandshakeResp);
  EXPECT_EQ(sent[0].to_addr, replayer) << "the answer goes where the initiation came from";
  h.Pump();
  h.ClearSent();

  const status::PeerStatus after = h.PeerStatusOf(1, 0);
  EXPECT_EQ(after.state, "up");
  EXPECT_EQ(after.endpoint, "192.0.2.1:51820");
  EXPECT_EQ(after.session_age, before.session_age);
  auto ab = Ping(a, b, 1);
  auto ba = Ping(b, a, 2);
  h.mgr(0).HandleTUN(ab);
  h.mgr(1).HandleTUN(ba);
  h.Pump();
  EXPECT_EQ(h.Delivered(1), std::vector<std::vector<uint8_t>>{ab});
  EXPECT_EQ(h.Delivered(0), std::vector<std::vector<uint8_t>>{ba});
  for (const Packet& p : h.Sent()) EXPECT_NE(p.to_addr, replayer);
  // The same recording again is a replay now.
  h.mgr(1).HandleUDP(replayer, recorded);
  EXPECT_EQ(h.mgr(1).ReplayDrops(), 1u);

  // alpha's next initiation (its rekey) replaces the unconfirmed session and completes.
  ASSERT_TRUE(h.RunUntil([&] { return h.CountLogs(1, {"session rekeyed"}) > 0; }, 130));
  h.ClearDelivered(0);
  h.mgr(1).HandleTUN(ba);
  h.Pump();
  EXPECT_EQ(h.Delivered(0), std::vector<std::vector<uint8_t>>{ba});
  EXPECT_EQ(h.mgr(0).StaleIndexDrops() + h.mgr(1).StaleIndexDrops(), 0u);
}

}  // namespace
}  // namespace veln::peer
