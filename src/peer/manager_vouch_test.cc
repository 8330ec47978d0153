// Vouches and join candidates, with real managers on the harness: the vouch round, what a
// receiver accepts, the per-introducer cap, the stamp replay guard and the names it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/tai64n.h"
#include "discovery/signed.h"
#include "peer/manager.h"
#include "testing/manager_harness.h"
#include "xeddsa/xeddsa.h"

namespace veln::peer {
namespace {

using namespace std::chrono_literals;
using veln::testing::ManagerHarness;
using veln::testing::Stamp;
using Packet = ManagerHarness::Packet;

// A key pair that belongs to no node of the harness.
struct Outsider {
  identity::PrivateKey priv;
  identity::PublicKey pub;
  explicit Outsider(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : priv.bytes) b = static_cast<uint8_t>(rng());
    pub = *priv.Public();
  }
};

// A vouch by `introducer` for `subject`, signed with `signer` (the introducer's own key for a
// genuine one).
discovery::Vouch MakeVouch(const identity::PrivateKey& signer,
                           const identity::PublicKey& introducer,
                           const identity::PublicKey& subject, std::string name, int64_t secs) {
  discovery::Vouch v;
  v.Introducer = introducer;
  v.Subject = subject;
  v.SubjectName = std::move(name);
  v.TS = Stamp(secs);
  v.Sig = *xeddsa::Sign(signer.bytes, v.SignedBytes());
  return v;
}

std::vector<uint8_t> VouchMsg(const std::vector<discovery::Vouch>& vouches) {
  std::vector<uint8_t> m{kCtrlVouch};
  std::vector<uint8_t> body = discovery::MarshalVouches(vouches);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<std::string> Names(const std::vector<status::CandidateStatus>& list) {
  std::vector<std::string> out;
  for (const status::CandidateStatus& c : list) out.push_back(c.name);
  return out;
}

// The candidate with this key, or an empty record.
status::CandidateStatus CandidateOf(Manager& m, const identity::PublicKey& key) {
  for (const status::CandidateStatus& c : m.Candidates()) {
    if (c.pubkey == key.String()) return c;
  }
  return {};
}

// alpha (0) and beta (1) with a session and no round run yet. alpha tells beta things.
struct Pair {
  ManagerHarness h{{"alpha", "beta"}};
  Pair() {
    h.ConnectAll();
    EXPECT_TRUE(h.AllUp());
  }
  const identity::PrivateKey& alphaPriv() { return h.node(0).priv; }
  const identity::PublicKey& alpha() { return h.node(0).pub; }
  const identity::PublicKey& beta() { return h.node(1).pub; }
  // A vouch genuinely made by alpha.
  discovery::Vouch FromAlpha(const identity::PublicKey& subject, std::string name, int64_t secs) {
    return MakeVouch(alphaPriv(), alpha(), subject, std::move(name), secs);
  }
  void Send(const std::vector<discovery::Vouch>& vouches) { SendRaw(VouchMsg(vouches)); }
  void SendRaw(const std::vector<uint8_t>& msg) {
    ASSERT_TRUE(h.SendControl(0, 1, msg));
    h.Pump();
  }
};

TEST(SanitizeNameTest, KeepsOnlyPrintableCharactersUpTo32) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "carol", "carol"},
      {"tab and line feed go, spaces stay", "a b\tc\nd e", "a bcd e"},
      {"40 letters keep 32", std::string(40, 'x'), std::string(32, 'x')},
      {"bad byte is U+FFFD", "\xff\x41",
       "\xef\xbf\xbd"
       "A"},
      {"truncated sequence", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"terminal escape loses its ESC", "\x1b[2J\x1b]0;pwned\x07ok", "[2J]0;pwnedok"},
      {"C1 control",
       "a\xc2\x9b"
       "31mb",
       "a31mb"},
      {"carriage return and NUL", std::string("ro\r\0ot", 6), "root"},
      {"right-to-left override (format)",
       "abc\xe2\x80\xae"
       "fdp.exe",
       "abcfdp.exe"},
      {"zero-width space (format)", "ad\xe2\x80\x8bmin", "admin"},
      {"no-break space is not the ASCII space",
       "a\xc2\xa0"
       "b",
       "ab"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "ab"},
      {"letters, marks, numbers, symbols",
       "Zo\xc3\xab e\xcc\x81 \xd9\xa3 \xe2\x82\xac\xf0\x9f\x94\x91",
       "Zo\xc3\xab e\xcc\x81 \xd9\xa3 \xe2\x82\xac\xf0\x9f\x94\x91"},
      {"private use",
       "a\xee\x80\x80"
       "b",
       "ab"},
      {"32 counts characters, not bytes",
       std::string(16, 'a') +
           [] {
             std::string s;
             for (int i = 0; i < 20; i++) s += "\xc3\xa9";
             return s;
           }(),
       std::string(16, 'a') +
           [] {
             std::string s;
             for (int i = 0; i < 16; i++) s += "\xc3\xa9";
             return s;
           }()},
      {"dropped characters do not count", std::string(40, '\t') + "abc", "abc"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeName(c.in), c.want);
  }
}

// alpha has beta and carol; beta and carol know only alpha. Each round alpha vouches for both
// to both: beta learns carol, carol learns beta, and neither takes the vouch about itself.
TEST(VouchTest, AMemberIntroducesItsPeersToEachOther) {
  ManagerHarness h({"alpha", "beta", "carol"}, [](size_t i, std::vector<config::Peer>& peers) {
    if (i == 0) {
      // alpha's own name for carol is what beta is shown.
      for (config::Peer& p : peers) {
        if (p.Name == "carol") p.Name = "Carol\x1b[1m";
      }
      return;
    }
    std::erase_if(peers, [](const config::Peer& p) { return p.Name != "alpha"; });
    if (i == 1) peers[0].Name = "anchor";  // beta's name for alpha
  });
  h.ConnectAll();
  for (size_t i = 0; i < 3; i++) {
    for (const status::PeerStatus& ps : h.mgr(i).Status().peers) ASSERT_EQ(ps.state, "up");
  }
  // The first pass runs a round at once.
  h.Step();
  auto at_beta = h.mgr(1).Candidates();
  ASSERT_EQ(at_beta.size(), 1u);
  EXPECT_EQ(at_beta[0].name, "Carol[1m");
  EXPECT_EQ(at_beta[0].pubkey, h.node(2).pub.String());
  EXPECT_EQ(at_beta[0].overlay, h.node(2).pub.OverlayAddr().String());
  EXPECT_EQ(at_beta[0].introducers, std::vector<std::string>{"anchor"});
  auto at_carol = h.mgr(2).Candidates();
  ASSERT_EQ(at_carol.size(), 1u);
  EXPECT_EQ(at_carol[0].name, "beta");
  EXPECT_EQ(at_carol[0].introducers, std::vector<std::string>{"alpha"});
  // alpha knows everyone it hears about; beta and carol only vouch for alpha to alpha.
  EXPECT_TRUE(h.mgr(0).Candidates().empty());
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(h.mgr(i).SigDrops(), 0u);

  // Later rounds refresh the same candidates without adding any.
  h.RunUntil([] { return false; }, 35);
  EXPECT_EQ(h.mgr(1).Candidates(), at_beta);
  EXPECT_EQ(h.mgr(2).Candidates(), at_carol);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(h.mgr(i).SigDrops(), 0u);
}

// Two introducers of one subject make one candidate; the list is sorted by name and the
// introducers by the receiver's names for them.
TEST(VouchTest, OneCandidatePerSubjectWithEveryIntroducer) {
  ManagerHarness h({"beta", "zed", "amy"}, [](size_t i, std::vector<config::Peer>& peers) {
    if (i != 0) std::erase_if(peers, [](const config::Peer& p) { return p.Name != "beta"; });
  });
  h.ConnectAll();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2));
  const Outsider eve(77), bob(78);
  auto send = [&](size_t from, const identity::PublicKey& subject, const char* name, int64_t t) {
    ASSERT_TRUE(h.SendControl(
        from, 0, VouchMsg({MakeVouch(h.node(from).priv, h.node(from).pub, subject, name, t)})));
    h.Pump();
  };
  send(1, eve.pub, "eve-by-zed", 100);
  send(2, eve.pub, "eve-by-amy", 50);  // an older stamp of another introducer still counts
  send(2, bob.pub, "bob", 50);
  auto list = h.mgr(0).Candidates();
  // The first introducer names the candidate: a later one cannot rename it.
  ASSERT_EQ(Names(list), (std::vector<std::string>{"bob", "eve-by-zed"}));
  EXPECT_EQ(list[1].introducers, (std::vector<std::string>{"amy", "zed"}));
  EXPECT_EQ(list[0].introducers, std::vector<std::string>{"amy"});
  send(2, eve.pub, "beta-admin", 51);
  EXPECT_EQ(CandidateOf(h.mgr(0), eve.pub).name, "eve-by-zed");

  send(1, eve.pub, "eve", 101);  // the first introducer's newer vouch renames it
  EXPECT_EQ(CandidateOf(h.mgr(0), eve.pub).name, "eve");
  EXPECT_EQ(CandidateOf(h.mgr(0), eve.pub).introducers, (std::vector<std::string>{"amy", "zed"}));
  // Vouches that change nothing (the same name again, newer stamps) cost no signature check.
  const uint64_t checks = h.mgr(0).SigChecks();
  send(1, eve.pub, "eve", 102);
  send(2, eve.pub, "beta-admin", 52);
  EXPECT_EQ(h.mgr(0).SigChecks(), checks);
  EXPECT_EQ(CandidateOf(h.mgr(0), eve.pub).name, "eve");
}

TEST(VouchTest, OnlyVerifiedStatementsOfTheSendingPeerCount) {
  const Outsider carol(91), mallory(92);
  struct Case {
    const char* name;
    // The message alpha sends, built from the pair and the two outsiders' keys.
    std::function<std::vector<uint8_t>(Pair&)> msg;
    bool candidate;  // carol becomes a candidate
    uint64_t sig_drops;
  };
  const Case cases[] = {
      {"genuine", [&](Pair& t) { return VouchMsg({t.FromAlpha(carol.pub, "carol", 100)}); }, true,
       0},
      {"introducer is not the sender, signature valid",
       [&](Pair&) {
         return VouchMsg({MakeVouch(mallory.priv, mallory.pub, carol.pub, "carol", 100)});
       },
       false, 0},
      {"made by beta itself, passed back by alpha",
       [&](Pair& t) {
         return VouchMsg({MakeVouch(t.h.node(1).priv, t.beta(), carol.pub, "carol", 100)});
       },
       false, 0},
      {"signed by another key",
       [&](Pair& t) {
         return VouchMsg({MakeVouch(mallory.priv, t.alpha(), carol.pub, "carol", 100)});
       },
       false, 1},
      {"signature over another name",
       [&](Pair& t) {
         discovery::Vouch v = t.FromAlpha(carol.pub, "carol", 100);
         v.SubjectName = "admin";
         return VouchMsg({v});
       },
       false, 1},
      {"signature over another stamp",
       [&](Pair& t) {
         discovery::Vouch v = t.FromAlpha(carol.pub, "carol", 100);
         v.TS = Stamp(101);
         return VouchMsg({v});
       },
       false, 1},
      {"bad one does not spoil the good one before it",
       [&](Pair& t) {
         return VouchMsg({t.FromAlpha(carol.pub, "carol", 100),
                          MakeVouch(mallory.priv, t.alpha(), mallory.pub, "m", 100)});
       },
       true, 1},
      {"a message is not checked past its first bad signature",
       [&](Pair& t) {
         return VouchMsg({MakeVouch(mallory.priv, t.alpha(), mallory.pub, "m", 100),
                          t.FromAlpha(carol.pub, "carol", 100)});
       },
       false, 1},
      {"truncated batch is refused whole",
       [&](Pair& t) {
         std::vector<uint8_t> m = VouchMsg({t.FromAlpha(carol.pub, "carol", 100)});
         m.pop_back();
         return m;
       },
       false, 0},
      {"count says two, one present",
       [&](Pair& t) {
         std::vector<uint8_t> m = VouchMsg({t.FromAlpha(carol.pub, "carol", 100)});
         m[2] = 2;
         return m;
       },
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair t;
    t.SendRaw(c.msg(t));
    EXPECT_EQ(CandidateOf(t.h.mgr(1), carol.pub).pubkey.empty(), !c.candidate);
    EXPECT_EQ(t.h.mgr(1).Candidates().size(), c.candidate ? 1u : 0u);
    EXPECT_EQ(t.h.mgr(1).SigDrops(), c.sig_drops);
    EXPECT_EQ(t.h.CountLogs(1, {"dropping unverifiable/stale signed record",
                                "reason=\"vouch bad signature\""}),
              c.sig_drops > 0 ? 1u : 0u);
    EXPECT_TRUE(t.h.Up(1, 0));
  }
}

TEST(VouchTest, NeitherTheNodeItselfNorAConfiguredPeerBecomesACandidate) {
  ManagerHarness h({"alpha", "beta", "carol"}, [](size_t i, std::vector<config::Peer>& peers) {
    // beta knows alpha and carol, carol knows only beta: alpha and carol have no session.
    if (i == 0) std::erase_if(peers, [](const config::Peer& p) { return p.Name != "beta"; });
    if (i == 2) std::erase_if(peers, [](const config::Peer& p) { return p.Name != "beta"; });
  });
  h.ConnectAll();
  ASSERT_TRUE(h.Up(1, 0));
  auto send = [&](const identity::PublicKey& subject, const char* name, int64_t t) {
    ASSERT_TRUE(h.SendControl(
        0, 1, VouchMsg({MakeVouch(h.node(0).priv, h.node(0).pub, subject, name, t)})));
    h.Pump();
  };
  send(h.node(1).pub, "beta", 100);
  send(h.node(2).pub, "carol", 100);
  EXPECT_TRUE(h.mgr(1).Candidates().empty());
  EXPECT_EQ(h.mgr(1).SigDrops(), 0u);
}

TEST(VouchTest, StampsMustIncreasePerIntroducerAndSubject) {
  Pair t;
  const Outsider carol(93), dave(94);
  t.Send({t.FromAlpha(carol.pub, "one", 100)});
  ASSERT_EQ(CandidateOf(t.h.mgr(1), carol.pub).name, "one");

  struct Step {
    const char* name;
    int64_t secs;
    const char* sent;
    const char* want;
  };
  const Step steps[] = {
      {"same stamp, other name", 100, "two", "one"},
      {"older stamp", 99, "two", "one"},
      {"newer stamp", 101, "three", "three"},
      {"that stamp again, other name", 101, "four", "three"},
      {"much older", 1, "five", "three"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    t.Send({t.FromAlpha(carol.pub, s.sent, s.secs)});
    EXPECT_EQ(CandidateOf(t.h.mgr(1), carol.pub).name, s.want);
  }
  // Stamps are per subject: an old stamp for another subject is its first, so it is accepted.
  t.Send({t.FromAlpha(dave.pub, "dave", 5)});
  EXPECT_EQ(CandidateOf(t.h.mgr(1), dave.pub).name, "dave");
  EXPECT_EQ(t.h.mgr(1).SigDrops(), 0u);
  EXPECT_EQ(t.h.CountLogs(1, {"dropping"}), 0u);
}

TEST(VouchTest, AnIntroducerTracksAtMost256Subjects) {
  Pair t;
  std::vector<Outsider> subjects;
  for (uint32_t i = 0; i < kMaxSubjectsPerIntroducer + 2; i++) subjects.emplace_back(5000 + i);
  std::vector<discovery::Vouch> first;
  for (size_t i = 0; i < kMaxSubjectsPerIntroducer; i++) {
    first.push_back(t.FromAlpha(subjects[i].pub, "s" + std::to_string(i), 100));
  }
  t.Send(first);
  ASSERT_EQ(t.h.mgr(1).Candidates().size(), kMaxSubjectsPerIntroducer);

  const std::string cap_line = "dropping vouch: introducer at per-introducer subject cap";
  t.Send({t.FromAlpha(subjects[256].pub, "over", 100)});
  EXPECT_EQ(CandidateOf(t.h.mgr(1), subjects[256].pub).name, "");
  EXPECT_EQ(
      t.h.CountLogs(1, {"INFO", cap_line, "introducer=\"" + t.alpha().String() + "\"", "cap=256"}),
      1u);
  // The line is throttled per introducer; the count of refusals shows nowhere else.
  t.Send({t.FromAlpha(subjects[257].pub, "over", 100)});
  EXPECT_EQ(t.h.CountLogs(1, {cap_line}), 1u);
  EXPECT_EQ(t.h.mgr(1).SigDrops(), 0u);
  t.h.clock().Advance(kLogEvery);
  t.Send({t.FromAlpha(subjects[257].pub, "over", 101)});
  EXPECT_EQ(t.h.CountLogs(1, {cap_line}), 2u);

  // A subject it already has is still refreshed.
  t.Send({t.FromAlpha(subjects[3].pub, "renamed", 101)});
  EXPECT_EQ(CandidateOf(t.h.mgr(1), subjects[3].pub).name, "renamed");
  EXPECT_EQ(t.h.mgr(1).Candidates().size(), kMaxSubjectsPerIntroducer);
}

// alpha has beta and many peers beta does not know: the round's vouches are split into batches
// that fit the relay budget, and every one arrives.
TEST(VouchTest, ManyPeersAreVouchedForInBatchesWithinTheRelayBudget) {
  std::vector<Outsider> extra;
  for (uint32_t i = 0; i < 40; i++) extra.emplace_back(7000 + i);
  ManagerHarness h({"alpha", "beta"}, [&](size_t i, std::vector<config::Peer>& peers) {
    if (i != 0) return;
    for (size_t k = 0; k < extra.size(); k++) {
      config::Peer p;
      p.Name = "member-" + std::to_string(100 + k);  // 10 bytes: 151-byte vouches
      p.PubKey = extra[k].pub.String();
      peers.push_back(p);
    }
  });
  h.ConnectAll();
  ASSERT_TRUE(h.Up(0, 1));
  h.ClearSent();
  h.Step();
  EXPECT_EQ(h.mgr(1).Candidates().size(), extra.size());
  // 40 vouches of 151 bytes and beta's of 145, 7 to a batch (2 + 7 * 151 = 1059; an 8th would
  // pass the 1100 bytes this node sends): six vouch frames, each small enough for a 1280-byte
  // path even when relayed. alpha has no endpoint to advertise, so the only other frame of the
  // round is its 40-byte observed report.
  size_t vouch_frames = 0;
  for (const Packet& p : h.Sent()) {
    if (p.from != 0 || p.to != 1 || p.type() != wire::kTypeData) continue;
    EXPECT_LE(p.bytes.size(), kGossipSendBudget + 2 + session::kFrameOverhead);
    // Relayed (the relay's kind, sub-type and origin key in a frame of its own) over IPv6 and UDP.
    EXPECT_LE(p.bytes.size() + 2 + 32 + session::kFrameOverhead + 48, 1280u);
    if (p.bytes.size() > 100) vouch_frames++;
  }
  EXPECT_EQ(vouch_frames, 6u);
  EXPECT_EQ(h.CountLogs(0, {"dropping vouch"}), 0u);
}

// A configured name over the 64-byte wire limit is never vouched for, and nothing is logged; 64
// bytes still travel (and are shown cut to 32 characters).
TEST(VouchTest, NamesOverTheWireLimitAreLeftOutSilently) {
  for (size_t len : {size_t{64}, size_t{65}}) {
    SCOPED_TRACE(len);
    ManagerHarness h({"alpha", "beta", "carol"}, [&](size_t i, std::vector<config::Peer>& peers) {
      if (i == 0) {
        for (config::Peer& p : peers) {
          if (p.Name == "carol") p.Name = std::string(len, 'c');
        }
        return;
      }
      std::erase_if(peers, [](const config::Peer& p) { return p.Name != "alpha"; });
    });
    h.ConnectAll();
    h.Step();
    auto at_beta = h.mgr(1).Candidates();
    if (len == 64) {
      ASSERT_EQ(at_beta.size(), 1u);
      EXPECT_EQ(at_beta[0].name, std::string(32, 'c'));
    } else {
      EXPECT_TRUE(at_beta.empty());
    }
    // carol still hears about beta.
    EXPECT_EQ(h.mgr(2).Candidates().size(), 1u);
    EXPECT_EQ(h.CountLogs(0, {"dropping vouch"}), 0u);
  }
}

TEST(VouchTest, NothingIsSignedOrSentWithoutASession) {
  ManagerHarness h({"alpha", "beta"});
  h.SetFilter([](const Packet&) { return ManagerHarness::Verdict::kDrop; });
  h.ConnectAll();
  h.Step();
  for (const Packet& p : h.Sent()) EXPECT_NE(p.type(), wire::kTypeData);
  EXPECT_TRUE(h.mgr(1).Candidates().empty());
}


config::Peer PeerOf(const std::string& name, const identity::PublicKey& key) {
  config::Peer p;
  p.Name = name;
  p.PubKey = key.String();
  return p;
}

// A candidate that becomes a peer stops being one, even when its introducers keep vouching; an
// introducer that goes leaves every candidate (which the next introducer then names), and
// candidates it alone introduced go with it.
TEST(VouchTest, ReloadDropsCandidatesThatBecomePeersAndIntroducersThatGo) {
  ManagerHarness h({"beta", "alpha", "zed"}, [](size_t i, std::vector<config::Peer>& peers) {
    if (i != 0) std::erase_if(peers, [](const config::Peer& p) { return p.Name != "beta"; });
  });
  h.ConnectAll();
  ASSERT_TRUE(h.Up(0, 1) && h.Up(0, 2));
  const Outsider eve(81), bob(82), carol(83);
  auto send = [&](size_t from, const identity::PublicKey& subject, const char* name, int64_t t) {
    ASSERT_TRUE(h.SendControl(
        from, 0, VouchMsg({MakeVouch(h.node(from).priv, h.node(from).pub, subject, name, t)})));
    h.Pump();
  };
  send(1, eve.pub, "eve", 100);
  send(1, bob.pub, "bob", 100);
  send(2, eve.pub, "eve", 100);
  send(2, carol.pub, "carol", 100);
  send(2, bob.pub, "bobby", 100);  // alpha named bob first
  ASSERT_EQ(Names(h.mgr(0).Candidates()), (std::vector<std::string>{"bob", "carol", "eve"}));

  const config::Peer alpha = PeerOf("alpha", h.node(1).pub), zed = PeerOf("zed", h.node(2).pub);
  h.mgr(0).Reload({alpha, zed, PeerOf("eve", eve.pub)}, false, 0, 0);
  EXPECT_EQ(Names(h.mgr(0).Candidates()), (std::vector<std::string>{"bob", "carol"}));
  send(1, eve.pub, "eve", 101);  // a peer now: vouches for it change nothing
  EXPECT_EQ(Names(h.mgr(0).Candidates()), (std::vector<std::string>{"bob", "carol"}));

  h.mgr(0).Reload({zed, PeerOf("eve", eve.pub)}, false, 0, 0);
  // bob stays with zed, under the name zed gives it.
  auto left = h.mgr(0).Candidates();
  ASSERT_EQ(Names(left), (std::vector<std::string>{"bobby", "carol"}));
  EXPECT_EQ(left[0].introducers, std::vector<std::string>{"zed"});
  EXPECT_EQ(left[1].introducers, std::vector<std::string>{"zed"});
  EXPECT_TRUE(h.mgr(0).StateNamingForTest(h.node(1).pub).empty());

  // eve removed again: zed's next vouch, whatever its stamp, makes it a candidate again.
  h.mgr(0).Reload({zed}, false, 0, 0);
  EXPECT_TRUE(h.mgr(0).StateNamingForTest(eve.pub).empty());
  send(2, eve.pub, "eve", 50);
  EXPECT_EQ(CandidateOf(h.mgr(0), eve.pub).introducers, std::vector<std::string>{"zed"});
}

}  // namespace
}  // namespace veln::peer
