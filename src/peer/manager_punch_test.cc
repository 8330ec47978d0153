// Hole punching through a common peer and direct upgrades of relayed peers, with real managers
// on the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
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

// A punch by `requester`, signed with `signer` (the requester's own key for a genuine one).
discovery::SignedPunch Punch(const identity::PrivateKey& signer,
                             const identity::PublicKey& requester,
                             std::vector<base::AddrPort> eps, int64_t secs) {
  discovery::SignedPunch p;
  p.Requester = requester;
  p.TS = Stamp(secs);
  p.Endpoints = std::move(eps);
  p.Sig = *xeddsa::Sign(signer.bytes, p.SignedBytes());
  return p;
}

// A control message: the sub-type, then the parts of the body.
std::vector<uint8_t> Msg(uint8_t ctype, std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> m;
  m.reserve(2048);
  m.push_back(ctype);
  for (std::span<const uint8_t> b : parts) m.insert(m.end(), b.begin(), b.end());
  return m;
}

std::vector<uint8_t> RequestMsg(const std::vector<uint8_t>& punch) {
  return Msg(kCtrlPunchRequest, {punch});
}
std::vector<uint8_t> RequestMsg(const discovery::SignedPunch& p) {
  return RequestMsg(discovery::MarshalSignedPunch(p));
}

std::vector<uint8_t> RelayMsg(const identity::PublicKey& target, const std::vector<uint8_t>& punch) {
  return Msg(kCtrlPunchRelay, {target.bytes, punch});
}

// The size of the data frame that carries a control message of `msg_size` bytes.
size_t FrameSize(size_t msg_size) { return session::kFrameOverhead + 1 + msg_size; }

// Initiations node `from` sent to `to` among `sent`.
size_t InitsTo(const std::vector<Packet>& sent, size_t from, const base::AddrPort& to) {
  return std::count_if(sent.begin(), sent.end(), [&](const Packet& p) {
    return p.from == from && p.to_addr == to && p.type() == wire::kTypeHandshakeInit;
  });
}
size_t Inits(const std::vector<Packet>& sent, size_t from) {
  return std::count_if(sent.begin(), sent.end(), [&](const Packet& p) {
    return p.from == from && p.type() == wire::kTypeHandshakeInit;
  });
}

std::vector<std::vector<uint8_t>> InitsOf(const std::vector<Packet>& sent, size_t from) {
  std::vector<std::vector<uint8_t>> out;
  for (const Packet& p : sent) {
    if (p.from == from && p.type() == wire::kTypeHandshakeInit) out.push_back(p.bytes);
  }
  return out;
}

bool HasCandidate(ManagerHarness& h, size_t at, size_t of, const base::AddrPort& ep) {
  auto c = h.node(at).table->Candidates(h.node(of).pub);
  return std::find(c.begin(), c.end(), ep) != c.end();
}

// Easy NATs in front of some nodes: a datagram reaches such a node only from an address and port
// the node has sent to before (address-and-port-dependent filtering). The public mapping of a
// node is its own harness address (the mapping keeps address and port).
class Nats {
 public:
  explicit Nats(std::set<size_t> behind) : s_(std::make_shared<state>()) {
    s_->behind = std::move(behind);
  }
  ManagerHarness::Filter Filter() const {
    return [s = s_](const Packet& p) {
      if (p.over_link) return Verdict::kPass;
      if (s->behind.contains(p.from)) s->open.insert({p.from, p.to_addr.String()});
      if (p.to != ManagerHarness::kNowhere && s->behind.contains(p.to) &&
          !s->open.contains({p.to, p.from_addr.String()})) {
        s->dropped++;
        return Verdict::kDrop;
      }
      return Verdict::kPass;
    };
  }
  // The mappings time out: everything has to be opened again.
  void Forget() { s_->open.clear(); }
  size_t dropped() const { return s_->dropped; }

 private:
  struct state {
    std::set<size_t> behind;
    std::set<std::pair<size_t, std::string>> open;  // (node, remote it sent to)
    size_t dropped = 0;
  };
  std::shared_ptr<state> s_;
};

// The three members of a star: beta and gamma are configured with each other's keys but only
// with alpha's endpoint, and alpha has no endpoint for either of them.
ManagerHarness Star(std::vector<std::string> names = {"alpha", "beta", "gamma"},
                    bool alpha_relays = false) {
  return ManagerHarness(
      std::move(names),
      [](size_t i, std::vector<config::Peer>& peers) {
        for (config::Peer& p : peers) {
          if (i == 0 || p.Name != "alpha") p.Endpoints.clear();
        }
      },
      [alpha_relays](size_t i, peer::Manager::Options& o) { o.relay = alpha_relays && i == 0; });
}

// ---------------------------------------------------------------------------------------------
// The target.

// alpha (node 0) hands gamma (node 2) punches of beta (node 1), made up by the test. gamma has a
// session with alpha only, and no candidate for beta.
struct TargetFixture {
  ManagerHarness h = Star();
  const identity::PrivateKey& alpha_priv = h.node(0).priv;
  const identity::PrivateKey& beta_priv = h.node(1).priv;
  const identity::PublicKey& beta = h.node(1).pub;
  TargetFixture() {
    h.ConnectAll();
    EXPECT_TRUE(h.Up(2, 0));
    EXPECT_TRUE(h.node(2).table->Candidates(beta).empty());
    h.ClearSent();
  }
  void Send(const std::vector<uint8_t>& msg) {
    ASSERT_TRUE(h.SendControl(0, 2, msg));
    h.Pump();
  }
  void Send(const discovery::SignedPunch& p) { Send(RequestMsg(p)); }
  uint64_t drops() { return h.mgr(2).SigDrops(); }
  size_t Refusals(const char* reason) {
    return h.CountLogs(2, {"dropping unverifiable/stale signed record",
                           std::string("reason=\"") + reason + "\""});
  }
};

TEST(PunchTargetTest, OnlySignedNewerPunchesOfConfiguredRequestersAreTried) {
  TargetFixture f;
  identity::PrivateKey stranger;
  stranger.bytes.fill(0x77);

  // The same fields as a genuine punch, signed as an endpoint record: the domain byte differs.
  discovery::SignedPunch other_kind = Punch(f.beta_priv, f.beta, {EP("198.51.100.3:7000")}, 90);
  {
    discovery::SignedRecord r;
    r.Subject = f.beta;
    r.TS = other_kind.TS;
    r.Endpoints = other_kind.Endpoints;
    other_kind.Sig = *xeddsa::Sign(f.beta_priv.bytes, r.SignedBytes());
  }
  discovery::SignedPunch altered = Punch(f.beta_priv, f.beta, {EP("198.51.100.9:7000")}, 95);
  altered.Endpoints = {EP("198.51.100.4:7000")};

  struct Case {
    const char* name;
    discovery::SignedPunch punch;
    const char* reason;
  };
  const Case before[] = {
      {"unconfigured requester", Punch(stranger, *stranger.Public(), {EP("198.51.100.1:7000")}, 80),
       "unwhitelisted punch requester"},
      {"this node's own key",
       Punch(f.h.node(2).priv, f.h.node(2).pub, {EP("198.51.100.1:7000")}, 80),
       "unwhitelisted punch requester"},
      {"signed by another member", Punch(f.alpha_priv, f.beta, {EP("198.51.100.2:7000")}, 85),
       "bad punch signature"},
      {"signed as another kind of statement", other_kind, "bad punch signature"},
      {"endpoints altered after signing", altered, "bad punch signature"},
  };
  uint64_t want_drops = 0;
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    const size_t lines = f.Refusals(c.reason);
    f.Send(c.punch);
    EXPECT_EQ(f.drops(), ++want_drops);
    EXPECT_EQ(f.Refusals(c.reason), lines + 1);
    f.h.clock().Advance(10s);  // past the log throttle, and past the answering interval
  }
  EXPECT_TRUE(f.h.node(2).table->Candidates(f.beta).empty());
  EXPECT_EQ(Inits(f.h.Sent(), 2), 0u);

  // A genuine punch: its endpoints become candidates, in its order, and a handshake goes there.
  const base::AddrPort good[] = {EP("198.51.100.10:7000"), EP("10.0.0.10:7000")};
  const discovery::SignedPunch first = Punch(f.beta_priv, f.beta, {good[0], good[1]}, 100);
  f.Send(first);
  EXPECT_EQ(f.drops(), want_drops);
  // The same punch passed on by another common peer is a copy: neither checked nor counted.
  const uint64_t checks = f.h.mgr(2).SigChecks();
  f.Send(first);
  EXPECT_EQ(f.drops(), want_drops);
  EXPECT_EQ(f.h.mgr(2).SigChecks(), checks);
  EXPECT_EQ(f.h.node(2).table->Candidates(f.beta), (std::vector<base::AddrPort>{good[0], good[1]}));
  EXPECT_EQ(InitsTo(f.h.Sent(), 2, good[0]), 1u);
  EXPECT_EQ(InitsTo(f.h.Sent(), 2, good[1]), 1u);
  EXPECT_EQ(f.h.PeerStatusOf(2, 1).state, "handshaking");

  // Replays and older punches are refused, however they are dressed.
  f.h.clock().Advance(10s);
  const Case after[] = {
      {"exact replay", Punch(f.beta_priv, f.beta, {good[0], good[1]}, 100),
       "stale punch timestamp"},
      {"same stamp, other endpoints", Punch(f.beta_priv, f.beta, {EP("198.51.100.5:7000")}, 100),
       "stale punch timestamp"},
      {"older stamp", Punch(f.beta_priv, f.beta, {EP("198.51.100.6:7000")}, 99),
       "stale punch timestamp"},
      {"newer stamp, forged", Punch(f.alpha_priv, f.beta, {EP("198.51.100.7:7000")}, 500),
       "bad punch signature"},
  };
  const size_t inits = Inits(f.h.Sent(), 2);
  for (const Case& c : after) {
    SCOPED_TRACE(c.name);
    const size_t lines = f.Refusals(c.reason);
    f.Send(c.punch);
    EXPECT_EQ(f.drops(), ++want_drops);
    EXPECT_EQ(f.Refusals(c.reason), lines + 1);
    f.h.clock().Advance(10s);
  }
  EXPECT_EQ(Inits(f.h.Sent(), 2), inits);
  EXPECT_EQ(f.h.node(2).table->Candidates(f.beta), (std::vector<base::AddrPort>{good[0], good[1]}));

  // The forged punch stamped 500 did not move the stamp: a genuine one stamped 101 is taken.
  f.Send(Punch(f.beta_priv, f.beta, {EP("198.51.100.8:7000")}, 101));
  EXPECT_EQ(f.drops(), want_drops);
  EXPECT_TRUE(HasCandidate(f.h, 2, 1, EP("198.51.100.8:7000")));

  // Malformed punches are dropped without a count or a line.
  const std::vector<uint8_t> genuine =
      discovery::MarshalSignedPunch(Punch(f.beta_priv, f.beta, {good[0]}, 102));
  const size_t lines = f.h.Logs(2).size();
  for (size_t n = 0; n < genuine.size(); n++) {
    f.Send(RequestMsg(std::vector<uint8_t>(genuine.begin(), genuine.begin() + n)));
  }
  std::vector<uint8_t> long_list = genuine;
  long_list[108] = 0;
  long_list[109] = 17;  // 17 endpoints announced
  f.Send(RequestMsg(long_list));
  EXPECT_EQ(f.drops(), want_drops);
  EXPECT_EQ(f.h.Logs(2).size(), lines);

  // Over the whole test gamma sent nothing to an endpoint that beta did not sign: no forged or
  // replayed punch made it send anywhere new.
  const std::set<std::string> signed_by_beta = {good[0].String(), good[1].String(),
                                                "198.51.100.8:7000"};
  for (const Packet& p : f.h.Sent()) {
    if (p.from != 2 || p.to != ManagerHarness::kNowhere) continue;
    EXPECT_TRUE(signed_by_beta.contains(p.to_addr.String())) << p.to_addr.String();
  }
}

TEST(PunchTargetTest, AHandshakeAnswersOneRequesterAtMostEvery5s) {
  TargetFixture f;
  auto punch = [&](const char* ep, int64_t secs) {
    f.Send(Punch(f.beta_priv, f.beta, {EP(ep)}, secs));
  };
  punch("198.51.100.1:7000", 1);
  EXPECT_EQ(Inits(f.h.Sent(), 2), 1u);
  const std::vector<uint8_t> first = InitsOf(f.h.Sent(), 2).at(0);
  // 2 s later: the endpoints are taken, no new handshake.
  f.h.clock().Advance(2s);
  punch("198.51.100.2:7000", 2);
  EXPECT_TRUE(HasCandidate(f.h, 2, 1, EP("198.51.100.2:7000")));
  EXPECT_EQ(Inits(f.h.Sent(), 2), 1u);
  // A flood of genuine punches (each newer than the last) in the next 2.9 s: taken, not answered.
  for (int i = 0; i < 200; i++) {
    f.h.clock().Advance(14ms);
    punch(i % 2 ? "198.51.100.3:7000" : "198.51.100.4:7000", 3 + i);
  }
  EXPECT_EQ(f.drops(), 0u);
  EXPECT_EQ(Inits(f.h.Sent(), 2), 1u);
  // 5 s after the first answer: the initiation to every candidate that is due, the newest ones
  // included; the first punch's endpoint, tried 5 s ago and never answering, waits for its
  // spacing. The first handshake is still outstanding, so it is that same initiation (same
  // sender index and stamp): a new one would leave an answer to the first without a match.
  f.h.clock().Advance(200ms);
  f.h.ClearSent();
  punch("198.51.100.5:7000", 1000);
  const auto sent = f.h.Sent();
  EXPECT_EQ(Inits(sent, 2), 4u);
  EXPECT_EQ(InitsTo(sent, 2, EP("198.51.100.5:7000")), 1u);
  EXPECT_EQ(InitsTo(sent, 2, EP("198.51.100.2:7000")), 1u);
  EXPECT_EQ(InitsTo(sent, 2, EP("198.51.100.1:7000")), 0u);
  for (const std::vector<uint8_t>& m : InitsOf(sent, 2)) EXPECT_EQ(m, first);
}

// A member's own punch or record names the addresses it wants other nodes to send initiations
// to (reflection). The nodes never send to addresses nobody can be reached at or to their own,
// and the rest get a few initiations, not a steady stream.
TEST(PunchTargetTest, APunchOrRecordMakesFewDatagramsAndNoneToForbiddenAddresses) {
  const std::vector<base::AddrPort> victims = {
      EP("198.51.100.1:7000"), EP("198.51.100.2:7000"), EP("198.51.100.3:7000"),
      EP("198.51.100.4:7000"), EP("[2001:db8::7]:7000")};
  const std::vector<base::AddrPort> forbidden = {
      EP("127.0.0.1:53"),          EP("[::1]:53"),           EP("224.0.0.251:5353"),
      EP("[ff02::1]:7000"),        EP("0.0.0.0:7000"),       EP("[fe80::1]:7000"),
      EP("169.254.1.1:7000"),      EP("255.255.255.255:7"),  EP("[fd00::1]:7000"),
      EP("192.168.1.3:22"),  // gamma's own LAN address
      EP("192.0.2.3:51820"),     // where gamma's peers see it
  };
  struct Case {
    const char* name;
    bool record;
  };
  for (const Case& c : {Case{"punch", false}, Case{"record", true}}) {
    SCOPED_TRACE(c.name);
    // beta (node 1) and gamma (node 2) know each other's real endpoints but cannot reach each
    // other; both reach alpha.
    ManagerHarness h({"alpha", "beta", "gamma"});
    h.SetFilter([](const Packet& p) {
      const bool between = (p.from == 1 && p.to == 2) || (p.from == 2 && p.to == 1);
      return between ? Verdict::kDrop : Verdict::kPass;
    });
    h.SetInterfaceAddrs(2, {InterfaceAddr{{192, 168, 1, 3}, 24}});
    h.mgr(2).SetListenPort(ManagerHarness::kPort);
    h.ConnectAll();
    for (int i = 0; i < 6; i++) h.Step();
    ASSERT_TRUE(h.Up(2, 0) && h.Up(1, 0));
    std::vector<base::AddrPort> named = victims;
    named.insert(named.end(), forbidden.begin(), forbidden.end());
    ASSERT_LE(named.size(), discovery::kMaxListEndpoints);
    const int64_t stamp = 1'900'000'000;  // newer than anything beta signs in this test
    std::vector<uint8_t> msg;
    if (c.record) {
      discovery::SignedRecord r;
      r.Subject = h.node(1).pub;
      r.Endpoints = named;
      r.TS = Stamp(stamp);
      r.Sig = *xeddsa::Sign(h.node(1).priv.bytes, r.SignedBytes());
      const std::vector<discovery::SignedRecord> batch = {r};
      msg = Msg(kCtrlGossip, {discovery::MarshalSignedGossip(batch)});
    } else {
      msg = RequestMsg(Punch(h.node(1).priv, h.node(1).pub, named, stamp));
    }
    h.ClearSent();
    ASSERT_TRUE(h.SendControl(0, 2, msg));
    h.Pump();
    auto count = [&](const std::vector<base::AddrPort>& to) {
      size_t n = 0;
      for (const Packet& p : h.Sent()) {
        n += p.from == 2 && std::find(to.begin(), to.end(), p.to_addr) != to.end();
      }
      return n;
    };
    for (int i = 0; i < 60; i++) h.Step();
    EXPECT_GT(count(victims), 0u);  // they were tried
    EXPECT_LE(count(victims), 20u);
    for (int i = 0; i < 600; i++) h.Step();
    EXPECT_EQ(count(forbidden), 0u);
    // Three tries each at most, then nothing while beta names them no more.
    EXPECT_LE(count(victims), 3 * victims.size());
    // Its real, configured endpoint is still tried all along.
    EXPECT_GT(count({h.node(1).addr}), 100u);
  }
}

TEST(PunchTargetTest, APunchFromAPeerWithASessionAddsEndpointsButStartsNoHandshake) {
  ManagerHarness h({"alpha", "beta", "gamma"});
  h.ConnectAll();
  ASSERT_TRUE(h.AllUp());
  h.ClearSent();
  ASSERT_TRUE(h.SendControl(
      0, 2, RequestMsg(Punch(h.node(1).priv, h.node(1).pub, {EP("198.51.100.1:7000")}, 1))));
  h.Pump();
  EXPECT_TRUE(HasCandidate(h, 2, 1, EP("198.51.100.1:7000")));
  EXPECT_EQ(Inits(h.Sent(), 2), 0u);
  EXPECT_EQ(h.mgr(2).SigDrops(), 0u);
  EXPECT_EQ(h.PeerStatusOf(2, 1).state, "up");
}

// ---------------------------------------------------------------------------------------------
// The common peer.

// alpha (0) is the common peer of beta (1), gamma (2) and delta (3); epsilon (4) is configured at
// alpha but never connects.
struct ForwarderFixture {
  ManagerHarness h = Star({"alpha", "beta", "gamma", "delta", "epsilon"});
  ForwarderFixture() {
    for (size_t i = 1; i <= 3; i++) h.mgr(i).Connect();
    h.Pump();
    EXPECT_TRUE(h.Up(0, 1) && h.Up(0, 2) && h.Up(0, 3));
    EXPECT_FALSE(h.Up(0, 4));
    h.ClearSent();
  }
  // Node `from` asks alpha to pass `punch` on to `target`; returns the frames alpha sent.
  std::vector<Packet> Relay(size_t from, const identity::PublicKey& target,
                            const std::vector<uint8_t>& punch) {
    h.ClearSent();
    EXPECT_TRUE(h.SendControl(from, 0, RelayMsg(target, punch)));
    h.Pump();
    std::vector<Packet> out;
    for (const Packet& p : h.Sent()) {
      if (p.from == 0) out.push_back(p);
    }
    return out;
  }
  std::vector<uint8_t> PunchOf(size_t requester, int64_t secs) {
    return discovery::MarshalSignedPunch(
        Punch(h.node(requester).priv, h.node(requester).pub, {EP("198.51.100.1:7000")}, secs));
  }
};

TEST(PunchForwarderTest, ForwardsOncePer5sPerSenderAndTargetExactlyAsReceived) {
  ForwarderFixture f;
  const identity::PublicKey& gamma = f.h.node(2).pub;
  // Bytes after the endpoint list are not the forwarder's business: they travel along.
  std::vector<uint8_t> first = f.PunchOf(1, 1);
  first.push_back(0xee);
  std::vector<Packet> out = f.Relay(1, gamma, first);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, 2u);
  EXPECT_EQ(out[0].bytes.size(), FrameSize(1 + first.size()));
  EXPECT_TRUE(HasCandidate(f.h, 2, 1, EP("198.51.100.1:7000")));

  struct Step {
    const char* name;
    base::Duration after;  // since the previous step
    size_t from;
    bool forwarded;
  } steps[] = {
      {"another sender to the same target, 1 s after", 1s, 3, true},
      {"the first sender again, 3 s after its first", 2s, 1, false},
      {"the first sender again, 6 s after its first", 3s, 1, true},
  };
  int64_t stamp = 10;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    f.h.clock().Advance(s.after);
    out = f.Relay(s.from, gamma, f.PunchOf(s.from, stamp++));
    EXPECT_EQ(out.size(), s.forwarded ? 1u : 0u);
  }

  // A flood from one sender: one forward per 5 s, whatever the punches say or who signed them.
  size_t forwarded = 0;
  for (int i = 0; i < 500; i++) {
    f.h.clock().Advance(20ms);
    forwarded += f.Relay(3, gamma, f.PunchOf(i % 2 ? 1 : 3, stamp++)).size();
  }
  EXPECT_EQ(forwarded, 2u);  // 10 s of flood
  EXPECT_EQ(f.h.mgr(0).SigDrops(), 0u);
}

TEST(PunchForwarderTest, PunchesThatCannotBeForwardedAreDroppedQuietly) {
  ForwarderFixture f;
  identity::PrivateKey stranger;
  stranger.bytes.fill(0x77);
  const std::vector<uint8_t> punch = f.PunchOf(1, 1);
  std::vector<uint8_t> short_body(1 + 31, 0x22);
  short_body[0] = kCtrlPunchRelay;
  const struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"target without a session", RelayMsg(f.h.node(4).pub, punch)},
      {"target not configured", RelayMsg(*stranger.Public(), punch)},
      {"target is the forwarder", RelayMsg(f.h.node(0).pub, punch)},
      {"31 bytes", short_body},
      {"key only", RelayMsg(f.h.node(2).pub, {})},
      {"punch cut short", RelayMsg(f.h.node(2).pub, {punch.begin(), punch.end() - 1})},
  };
  const size_t lines = f.h.Logs(0).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.h.ClearSent();
    ASSERT_TRUE(f.h.SendControl(1, 0, c.msg));
    f.h.Pump();
    for (const Packet& p : f.h.Sent()) EXPECT_NE(p.from, 0u);
  }
  EXPECT_EQ(f.h.Logs(0).size(), lines);
  EXPECT_EQ(f.h.mgr(0).SigDrops(), 0u);
  // None of these counted as a forward: a good one goes through at once.
  EXPECT_EQ(f.Relay(1, f.h.node(2).pub, punch).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The requester, and the three roles together.

TEST(PunchRequesterTest, APunchGoesToAtMost32ConnectedPeersOnlyOnceThereAreObservedEndpoints) {
  // Node 0 has sessions with nodes 1..40; node 41, the target, never answers.
  std::vector<std::string> names;
  for (int i = 0; i < 42; i++) names.push_back("n" + std::to_string(100 + i));
  ManagerHarness h(names);
  const size_t target = 41;
  h.SetFilter([&](const Packet& p) {
    return p.to == target || p.from == target ? Verdict::kDrop : Verdict::kPass;
  });
  h.mgr(0).Connect();
  h.Pump();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 40));
  ASSERT_EQ(h.PeerStatusOf(0, target).state, "handshaking");

  // Control frames of node 0 that carry a punch with one IPv4 endpoint.
  const size_t punch_frame = FrameSize(1 + 32 + 108 + 2 + 7);
  auto recipients = [&] {
    std::set<size_t> to;
    size_t n = 0;
    for (const Packet& p : h.Sent()) {
      if (p.from == 0 && p.type() == wire::kTypeData && p.bytes.size() == punch_frame) {
        to.insert(p.to);
        n++;
      }
    }
    EXPECT_EQ(to.size(), n);  // one each
    EXPECT_FALSE(to.contains(target));
    return to.size();
  };

  // t=1: nobody has told node 0 yet how it is seen; the peers' first gossip round does.
  h.ClearSent();
  h.Step();
  EXPECT_EQ(recipients(), 0u);
  EXPECT_EQ(h.CountLogs(0, {"requesting coordinated hole-punch"}), 0u);
  // t=2: a punch to 32 of the 40 connected peers.
  h.ClearSent();
  h.Step();
  EXPECT_EQ(recipients(), 32u);
  EXPECT_EQ(h.CountLogs(0, {"DEBUG requesting coordinated hole-punch", "peer=n141",
                            "candidates=1"}),
            1u);
  // Then every 5 s while the target stays out of reach.
  size_t punches = 0;
  for (int i = 0; i < 15; i++) {
    h.ClearSent();
    h.Step();
    punches += recipients() / 32;
  }
  EXPECT_EQ(punches, 3u);  // t=7, 12, 17
  EXPECT_EQ(h.CountLogs(0, {"requesting coordinated hole-punch"}), 4u);
}

// Steps until node a is up with node b and b with a; the number of steps, or -1.
int StepsUntilUp(ManagerHarness& h, size_t a, size_t b, int max_steps) {
  for (int i = 0; i <= max_steps; i++) {
    if (h.Up(a, b) && h.Up(b, a)) return i;
    h.Step();
  }
  return -1;
}

void ExpectDirect(ManagerHarness& h, size_t a, size_t b) {
  const status::PeerStatus ps = h.PeerStatusOf(a, b);
  EXPECT_EQ(ps.state, "up");
  EXPECT_EQ(ps.path, "direct");
  EXPECT_EQ(ps.endpoint, h.node(b).addr.String());
}

TEST(PunchTest, TwoNodesBehindNatsMeetThroughACommonPeer) {
  ManagerHarness h = Star();
  Nats nats({1, 2});
  h.SetFilter(nats.Filter());
  h.ConnectAll();
  ASSERT_TRUE(h.Up(1, 0) && h.Up(2, 0));
  // The first gossip rounds tell beta and gamma their public endpoints and each other's.
  ASSERT_TRUE(h.RunUntil(
      [&] { return HasCandidate(h, 1, 2, h.node(2).addr) && HasCandidate(h, 2, 1, h.node(1).addr); },
      120));

  // beta's initiation (made when its session with alpha came up, and offered through alpha,
  // which does not relay) is retried at gamma's candidates and dropped by gamma's NAT; the punch
  // through alpha makes gamma answer towards beta, whose NAT now lets it in.
  EXPECT_FALSE(h.Up(1, 2));
  const size_t punches = h.CountLogs(1, {"DEBUG requesting coordinated hole-punch", "peer=gamma"});
  const int steps = StepsUntilUp(h, 1, 2, 10);
  ASSERT_GE(steps, 0);
  EXPECT_LE(steps, 6);  // at the first punch (every 5 s) after the candidates came
  EXPECT_EQ(h.CountLogs(1, {"DEBUG requesting coordinated hole-punch", "peer=gamma"}),
            punches + 1);
  EXPECT_GT(nats.dropped(), 0u);
  auto ping = testing::IPv6Packet(h.node(1).overlay, h.node(2).overlay, kProtoICMPv6,
                                  testing::ICMPv6Payload(128, 8));
  ExpectDirect(h, 1, 2);
  ExpectDirect(h, 2, 1);
  h.mgr(1).HandleTUN(ping);
  h.Pump();
  EXPECT_EQ(h.Delivered(2), std::vector<std::vector<uint8_t>>{ping});
  EXPECT_EQ(h.mgr(1).SigDrops() + h.mgr(2).SigDrops() + h.mgr(0).SigDrops(), 0u);
}

TEST(PunchTest, AnInternetNodeReachesANodeBehindNatThatItHasNoEndpointFor) {
  ManagerHarness h = Star();
  Nats nats({1});  // beta behind NAT; gamma on the internet, unknown to beta
  h.SetFilter(nats.Filter());
  h.ConnectAll();
  ASSERT_TRUE(h.RunUntil(
      [&] { return HasCandidate(h, 1, 2, h.node(2).addr) && HasCandidate(h, 2, 1, h.node(1).addr); },
      120));
  // gamma's initiation dies at beta's NAT; its punch makes beta initiate, which gamma answers.
  auto ping = testing::IPv6Packet(h.node(2).overlay, h.node(1).overlay, kProtoICMPv6,
                                  testing::ICMPv6Payload(128, 8));
  h.mgr(2).HandleTUN(ping);
  h.Pump();
  EXPECT_FALSE(h.Up(2, 1));
  ASSERT_GE(StepsUntilUp(h, 1, 2, 10), 0);
  EXPECT_EQ(h.CountLogs(2, {"requesting coordinated hole-punch", "peer=beta"}), 1u);
  ExpectDirect(h, 1, 2);
  ExpectDirect(h, 2, 1);
}

// ---------------------------------------------------------------------------------------------
// Direct upgrades.

// beta and gamma behind NATs with a direct session that the NATs then forget; both sides are put
// on a path through alpha, which relays (so the relayed session stays alive on its keepalives).
struct RelayedFixture {
  ManagerHarness h = Star({"alpha", "beta", "gamma"}, true);
  Nats nats{{1, 2}};
  RelayedFixture() {
    h.SetFilter(nats.Filter());
    h.ConnectAll();
    EXPECT_TRUE(h.RunUntil([&] { return HasCandidate(h, 1, 2, h.node(2).addr); }, 120));
    h.mgr(1).HandleTUN(testing::IPv6Packet(h.node(1).overlay, h.node(2).overlay, kProtoICMPv6,
                                           testing::ICMPv6Payload(128, 8)));
    h.Pump();
    EXPECT_GE(StepsUntilUp(h, 1, 2, 10), 0);
    // beta's own initiation, dropped by gamma's NAT before the punch, is retried and answered.
    for (int i = 0; i < 6; i++) h.Step();
    nats.Forget();
    EXPECT_TRUE(h.mgr(1).RelayViaForTest(h.node(2).pub, h.node(0).pub));
    EXPECT_TRUE(h.mgr(2).RelayViaForTest(h.node(1).pub, h.node(0).pub));
    EXPECT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");
    EXPECT_EQ(h.PeerStatusOf(2, 1).path, "relay(alpha)");
  }
};

TEST(DirectUpgradeTest, ARelayedPeerMovesToADirectPath) {
  RelayedFixture f;
  ManagerHarness& h = f.h;
  // The fixture's own history may hold path changes already (alpha relayed their first session).
  auto to_direct = [&](size_t i, const char* peer) {
    return h.CountLogs(i, {"INFO path changed", peer, "from=relay(alpha)", "to=direct"});
  };
  const size_t beta_before = to_direct(1, "peer=gamma");
  const size_t gamma_before = to_direct(2, "peer=beta");
  // (Their first session, through alpha, was upgraded too.)
  auto attempts = [&](size_t i, const char* peer) {
    return h.CountLogs(i, {"DEBUG attempting direct upgrade of relayed session", peer});
  };
  const size_t beta_tries = attempts(1, "peer=gamma");
  const size_t gamma_tries = attempts(2, "peer=beta");
  h.ClearSent();
  h.Step();
  // Both sides try at once: a handshake at the other's candidates, and a punch through alpha.
  EXPECT_EQ(attempts(1, "peer=gamma"), beta_tries + 1);
  EXPECT_EQ(attempts(2, "peer=beta"), gamma_tries + 1);
  EXPECT_GE(InitsTo(h.Sent(), 1, h.node(2).addr), 1u);
  ExpectDirect(h, 1, 2);
  ExpectDirect(h, 2, 1);
  EXPECT_EQ(to_direct(1, "peer=gamma"), beta_before + 1);
  EXPECT_EQ(to_direct(2, "peer=beta"), gamma_before + 1);
  // A direct peer is left alone.
  for (int i = 0; i < 70; i++) h.Step();
  EXPECT_EQ(attempts(1, "peer=gamma"), beta_tries + 1);
  ExpectDirect(h, 1, 2);
}

TEST(DirectUpgradeTest, UpgradesBackOffWhileThePeerStaysRelayedAndANewCandidateRestartsThem) {
  RelayedFixture f;
  ManagerHarness& h = f.h;
  // No direct datagram between beta and gamma gets through any more.
  auto nat = f.nats.Filter();
  h.SetFilter([&, nat](const Packet& p) {
    const bool between = (p.from == 1 && p.to == 2) || (p.from == 2 && p.to == 1);
    return between ? Verdict::kDrop : nat(p);
  });
  auto attempts = [&] {
    return h.CountLogs(1, {"attempting direct upgrade of relayed session", "peer=gamma"});
  };
  // Seconds after the fixture at which beta attempts: at once, then 1, 2, 4, 8, 16, 30 and 60 s
  // later.
  std::vector<int> at;
  for (int t = 1; t <= 125; t++) {
    const size_t before = attempts();
    h.Step();
    if (attempts() > before) at.push_back(t);
  }
  EXPECT_EQ(at, (std::vector<int>{1, 2, 4, 8, 16, 32, 62, 122}));
  EXPECT_EQ(h.PeerStatusOf(1, 2).path, "relay(alpha)");

  // A candidate no attempt has tried restarts the waits: the next attempt comes 1 s after the
  // last one, then 2 s later; a candidate tried already does not.
  for (int t = 126; t <= 130; t++) h.Step();
  h.node(1).table->Add(h.node(2).pub, EP("198.51.100.9:4000"), discovery::SourceAdvertised);
  at.clear();
  for (int t = 131; t <= 140; t++) {
    const size_t before = attempts();
    h.Step();
    if (attempts() > before) at.push_back(t);
  }
  EXPECT_EQ(at, (std::vector<int>{131, 133, 137}));
  h.node(1).table->Add(h.node(2).pub, EP("198.51.100.9:4000"), discovery::SourceAdvertised);
  const size_t n = attempts();
  for (int t = 141; t <= 144; t++) h.Step();
  EXPECT_EQ(attempts(), n) << "the next wait (8 s) ends at 145, not sooner";
  h.Step();
  EXPECT_EQ(attempts(), n + 1);
}

TEST(DirectUpgradeTest, NoUpgradeWithoutObservedEndpoints) {
  // alpha has a session with beta and never hears how it is seen.
  ManagerHarness h({"alpha", "beta", "gamma"});
  h.SetFilter([](const Packet& p) {
    // Observed reports of IPv4 endpoints are data frames of 40 bytes.
    const bool report = p.type() == wire::kTypeData && p.bytes.size() == 40;
    return p.to == 0 && report ? Verdict::kDrop : Verdict::kPass;
  });
  h.ConnectAll();
  ASSERT_TRUE(h.mgr(0).RelayViaForTest(h.node(1).pub, h.node(2).pub));
  // From here on beta's direct datagrams are lost too, so none of them (an early gossip round,
  // a vouch) takes alpha's path back to direct on its own.
  h.SetFilter([](const Packet& p) {
    const bool report = p.type() == wire::kTypeData && p.bytes.size() == 40;
    return (p.to == 0 && report) || (p.from == 1 && p.to == 0) ? Verdict::kDrop : Verdict::kPass;
  });
  for (int i = 0; i < 5; i++) h.Step();
  EXPECT_TRUE(h.mgr(0).AdvertisedEndpointsForTest().empty());
  EXPECT_EQ(h.CountLogs(0, {"attempting direct upgrade"}), 0u);
  EXPECT_EQ(h.PeerStatusOf(0, 1).path, "relay(gamma)");
}

}  // namespace
}  // namespace veln::peer
