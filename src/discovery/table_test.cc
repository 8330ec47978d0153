#include "discovery/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/keys.h"

namespace veln::discovery {
namespace {

using base::AddrPort;
using ::testing::ElementsAre;
using testing::EP;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Pair;

class TableTest : public ::testing::Test {
 protected:
  void Tick() { clock_.Advance(std::chrono::seconds(1)); }

  // Must be declared before `table_`: members are initialized in declaration order, and the table
  // takes its clock from this one.
  testing::FakeClock clock_;
  Table table_{clock_.AsClock()};
  const identity::PublicKey key_ = Key(1);
};

TEST_F(TableTest, InvalidAddressesAreIgnored) {
  table_.Add(key_, AddrPort(), SourceConfigured);
  table_.Confirm(key_, AddrPort());
  // A port alone does not make an address valid: the default IP with port 7000 is dropped like the
  // wholly default address.
  table_.Add(key_, AddrPort(base::IPAddr(), 7000), SourceAdvertised);
  EXPECT_THAT(table_.Candidates(key_), IsEmpty());
  EXPECT_THAT(table_.ConfirmedSnapshot(), IsEmpty());

  // Ignored also when the key has candidates: the confirmed one stays confirmed.
  table_.Confirm(key_, EP("192.0.2.1:7000"));
  table_.Confirm(key_, AddrPort());
  EXPECT_THAT(table_.ConfirmedSnapshot(), ElementsAre(Pair(key_, EP("192.0.2.1:7000"))));
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(EP("192.0.2.1:7000")));
}

TEST_F(TableTest, ReAddRefreshesSeenAndNeverLowersSource) {
  const AddrPort x = EP("192.0.2.1:7000"), y = EP("192.0.2.2:7000");
  table_.Add(key_, x, SourceAdvertised);
  Tick();
  table_.Add(key_, y, SourceAdvertised);
  Tick();
  // Still advertised (not lowered) and seen later than y: x sorts first.
  table_.Add(key_, x, SourceConfigured);
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(x, y));

  // A higher source raises it.
  const AddrPort z = EP("192.0.2.3:7000");
  table_.Add(key_, z, SourceConfigured);
  // With no Tick since x was refreshed, z and x have equal `seen`. Only the raised source can
  // bring z from last place to first.
  table_.Add(key_, z, SourceRemembered);
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(z, x, y));
}

TEST_F(TableTest, RanksBySourceThenConfirmReorders) {
  // The three endpoints mix IPv4, IPv6 and a zoned link-local address, and the order expected
  // below follows source and time, not address family.
  const AddrPort a = EP("192.0.2.1:7000"), b = EP("[2001:db8::1]:7000"),
                 c = EP("[fe80::1%eth0]:7000");
  table_.Add(key_, a, SourceConfigured);
  Tick();
  table_.Add(key_, b, SourceAdvertised);
  Tick();
  table_.Add(key_, c, SourceRemembered);
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(c, b, a));

  Tick();
  table_.Confirm(key_, a);
  // a was the lowest ranked and jumps to the front, while c (remembered) still precedes b
  // (advertised).
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(a, c, b));
  EXPECT_THAT(table_.ConfirmedSnapshot(), ElementsAre(Pair(key_, a)));

  // Confirming B demotes A to remembered; A then ranks with the remembered C by recency.
  Tick();
  table_.Confirm(key_, b);
  // Demotion leaves `seen` alone: a was confirmed at second 3 and c added at second 2, so a comes
  // first among the remembered ones.
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(b, a, c));
  EXPECT_THAT(table_.ConfirmedSnapshot(), ElementsAre(Pair(key_, b)));
}

TEST_F(TableTest, NewerSeenFirstWithinSourceAndConfiguredLast) {
  const AddrPort c1 = EP("10.0.0.1:1"), c2 = EP("10.0.0.2:1"), a1 = EP("10.0.0.3:1"),
                 a2 = EP("10.0.0.4:1"), r1 = EP("10.0.0.5:1");
  for (const AddrPort& ep : {c1, c2}) {
    table_.Add(key_, ep, SourceConfigured);
    Tick();
  }
  for (const AddrPort& ep : {a1, a2}) {
    table_.Add(key_, ep, SourceAdvertised);
    Tick();
  }
  table_.Add(key_, r1, SourceRemembered);
  // Within each source the order is the reverse of insertion, as each addition was a second later
  // than the one before. The source still outweighs time between groups.
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(r1, a2, a1, c2, c1));
}

TEST_F(TableTest, EqualSeenKeepsInsertionOrder) {
  // Gossip adds a record's endpoints last to first within one instant.
  const AddrPort p = EP("198.51.100.1:1"), q = EP("198.51.100.2:2"), r = EP("198.51.100.3:3");
  table_.Add(key_, p, SourceAdvertised);
  table_.Add(key_, q, SourceAdvertised);
  table_.Add(key_, r, SourceAdvertised);
  EXPECT_THAT(table_.Candidates(key_), ElementsAre(p, q, r));
}

TEST_F(TableTest, NinthEndpointEvictsOldestUnconfirmed) {
  std::vector<AddrPort> eps;
  for (int i = 1; i <= 10; i++) eps.push_back(EP("192.0.2." + std::to_string(i) + ":7000"));

  table_.Confirm(key_, eps[0]);  // oldest of all, but confirmed
  Tick();
  for (int i = 1; i < 8; i++) {
    table_.Add(key_, eps[i], i % 2 ? SourceRemembered : SourceConfigured);
    Tick();
  }
  table_.Add(key_, eps[1], SourceRemembered);  // refresh: eps[2] is now the oldest unconfirmed
  Tick();
  ASSERT_EQ(table_.Candidates(key_).size(), 8u);

  table_.Add(key_, eps[8], SourceConfigured);
  std::vector<AddrPort> got = table_.Candidates(key_);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), eps[0]);
  EXPECT_THAT(got, ::testing::Not(::testing::Contains(eps[2])));
  EXPECT_THAT(got, ::testing::Contains(eps[8]));

  // What another node advertises displaces none of these (all configured, remembered or
  // confirmed): the advertised endpoint itself is not kept.
  Tick();
  const std::vector<AddrPort> before = table_.Candidates(key_);
  table_.Add(key_, eps[9], SourceAdvertised);
  EXPECT_EQ(table_.Candidates(key_), before);
}

// A member can fill its own record (or a node's observed endpoints) with addresses; at the
// receivers these only ever take the place of other advertised ones.
TEST_F(TableTest, AdvertisedEndpointsDisplaceOnlyAdvertisedOnes) {
  const AddrPort conf = EP("192.0.2.1:7000"), rem = EP("192.0.2.2:7000"),
                 live = EP("192.0.2.3:7000"), was_adv = EP("192.0.2.4:7000");
  table_.Add(key_, conf, SourceConfigured);
  table_.Add(key_, rem, SourceRemembered);
  table_.Add(key_, was_adv, SourceAdvertised);
  table_.Add(key_, was_adv, SourceConfigured);  // configured too now: stays
  table_.Confirm(key_, live);
  Tick();
  for (int i = 0; i < 40; i++) {
    table_.Add(key_, EP(("203.0.113." + std::to_string(i + 1) + ":9").c_str()),
               SourceAdvertised);
    Tick();
  }
  std::vector<AddrPort> got = table_.Candidates(key_);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_THAT(got, ::testing::IsSupersetOf({conf, rem, live, was_adv}));
  // The four places left hold the newest advertised ones.
  EXPECT_THAT(got, ::testing::IsSupersetOf({EP("203.0.113.40:9"), EP("203.0.113.37:9")}));

  // A configured endpoint (a reload) may still take an advertised one's place.
  table_.Add(key_, EP("192.0.2.9:7000"), SourceConfigured);
  got = table_.Candidates(key_);
  EXPECT_THAT(got, ::testing::Contains(EP("192.0.2.9:7000")));
  EXPECT_THAT(got, ::testing::Not(::testing::Contains(EP("203.0.113.37:9"))));
}

// Initiations go out every 5 s while a peer has no session. Endpoints that only another node
// named get a few of them, spaced, then none until their owner names them again; configured,
// remembered and confirmed ones get every one.
TEST_F(TableTest, UnprovenTargetsBackOffAndStop) {
  const AddrPort conf = EP("192.0.2.1:7000");
  table_.Add(key_, conf, SourceConfigured);
  std::vector<AddrPort> fakes;
  for (int i = 1; i <= 7; i++) {
    fakes.push_back(EP(("198.51.100." + std::to_string(i) + ":7000").c_str()));
    table_.Add(key_, fakes.back(), SourceAdvertised);
  }
  std::map<AddrPort, std::vector<int>> sent;  // endpoint -> seconds it was sent to
  auto run = [&](int from, int to) {
    for (int t = from; t < to; t += 5) {
      for (const AddrPort& ep : table_.Targets(key_, Table::kMaxCandidates)) sent[ep].push_back(t);
      clock_.Advance(std::chrono::seconds(5));
    }
  };
  run(0, 240);
  EXPECT_EQ(sent[conf].size(), 48u);
  size_t first_minute = 0;
  for (const AddrPort& f : fakes) {
    SCOPED_TRACE(f.String());
    EXPECT_EQ(sent[f], (std::vector<int>{0, 35, 70}));
    for (int t : sent[f]) first_minute += t <= 60;
  }
  EXPECT_LE(first_minute, 20u);

  // Named again by a newer statement of their owner before kUnprovenRearm: nothing more.
  for (const AddrPort& f : fakes) table_.Add(key_, f, SourceAdvertised);
  sent.clear();
  run(240, 290);
  EXPECT_EQ(sent.count(fakes[0]), 0u);
  // After it: three more tries each, however often the owner names them.
  clock_.Advance(Table::kUnprovenRearm);
  for (int round = 0; round < 20; round++) {
    for (const AddrPort& f : fakes) table_.Add(key_, f, SourceAdvertised);
    run(0, 5);
  }
  EXPECT_EQ(sent[fakes[0]].size(), 3u);

  // One that answered is confirmed, and tried every time from then on.
  table_.Confirm(key_, fakes[1]);
  sent.clear();
  run(0, 30);
  EXPECT_EQ(sent[fakes[1]].size(), 6u);
  // The limit of the call holds.
  EXPECT_EQ(table_.Targets(key_, 1), std::vector<AddrPort>{fakes[1]});
}

TEST_F(TableTest, EvictionTieGoesToTheFront) {
  // All nine additions within one instant: the first in the list goes.
  std::vector<AddrPort> eps;
  for (int i = 1; i <= 9; i++) eps.push_back(EP("192.0.2." + std::to_string(i) + ":7000"));
  for (const AddrPort& ep : eps) table_.Add(key_, ep, SourceAdvertised);
  // With source and time equal throughout, the survivors come back in insertion order, so the
  // whole list can be compared: eps[1] to eps[8].
  EXPECT_EQ(table_.Candidates(key_), std::vector<AddrPort>(eps.begin() + 1, eps.end()));
}

TEST_F(TableTest, EndpointEqualityCoversZoneAndPort) {
  table_.Add(key_, EP("[fe80::1%eth0]:7000"), SourceAdvertised);
  table_.Add(key_, EP("[fe80::1%eth1]:7000"), SourceAdvertised);
  table_.Add(key_, EP("[fe80::1]:7000"), SourceAdvertised);
  table_.Add(key_, EP("[fe80::1]:7001"), SourceAdvertised);
  // Repeats the first endpoint exactly, so five additions leave four candidates: two that differ
  // by zone, one without a zone and one with another port.
  table_.Add(key_, EP("[fe80::1%eth0]:7000"), SourceAdvertised);
  EXPECT_EQ(table_.Candidates(key_).size(), 4u);
}

TEST_F(TableTest, UnknownAndRemovedKeysHaveNoCandidates) {
  EXPECT_THAT(table_.Candidates(key_), IsEmpty());
  table_.Confirm(key_, EP("192.0.2.1:7000"));
  // A second key shows that Remove clears just the key it is given.
  table_.Add(Key(2), EP("192.0.2.2:7000"), SourceConfigured);
  table_.Remove(key_);
  EXPECT_THAT(table_.Candidates(key_), IsEmpty());
  EXPECT_THAT(table_.ConfirmedSnapshot(), IsEmpty());
  EXPECT_THAT(table_.Candidates(Key(2)), ElementsAre(EP("192.0.2.2:7000")));
  table_.Remove(Key(3));  // unknown: no effect
}

TEST_F(TableTest, SnapshotHoldsOnlyConfirmedKeys) {
  table_.Add(Key(1), EP("192.0.2.1:1"), SourceConfigured);
  table_.Add(Key(2), EP("192.0.2.2:1"), SourceAdvertised);
  table_.Add(Key(3), EP("192.0.2.3:1"), SourceRemembered);
  table_.Add(Key(4), EP("192.0.2.4:1"), SourceRemembered);
  // Key(4) now has a remembered and a confirmed endpoint, and the snapshot must pick the confirmed
  // one. Key(5) is confirmed without an earlier Add, which creates its entry.
  table_.Confirm(Key(4), EP("192.0.2.5:1"));
  table_.Confirm(Key(5), EP("[2001:db8::5]:1"));
  // EndpointMap is a std::map, so the pairs come in key order and this expectation relies on
  // Key(4) sorting before Key(5).
  EXPECT_THAT(table_.ConfirmedSnapshot(),
              ElementsAre(Pair(Key(4), EP("192.0.2.5:1")), Pair(Key(5), EP("[2001:db8::5]:1"))));
}

TEST_F(TableTest, ReturnedListsAreCopies) {
  table_.Add(key_, EP("192.0.2.1:1"), SourceConfigured);
  std::vector<AddrPort> got = table_.Candidates(key_);
  got.clear();
  EXPECT_EQ(table_.Candidates(key_).size(), 1u);
}

TEST(TableConcurrencyTest, ParallelCallersSeeConsistentLists) {
  // The receive path, the maintenance pass and the cache saver use the table from different
  // threads; run them together (most useful under the sanitizer builds).
  Table table;
  const identity::PublicKey key = Key(9);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    // `t` is captured by value because the loop changes it while threads run. `table` and `key`
    // are captured by reference and outlive the threads, which are joined before the test returns.
    threads.emplace_back([&table, key, t] {
      for (int i = 0; i < 500; i++) {
        // The third octet keeps the threads' endpoints apart. The last one wraps at 256, so i =
        // 256 yields the same address as i = 0 and each thread returns to endpoints it used
        // before.
        AddrPort ep(base::IPAddr::V4({10, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(i)}),
                    7000);
        // Every third step confirms, so the threads keep demoting one another's confirmed endpoint
        // while others add and evict.
        if (i % 3 == 0) {
          table.Confirm(key, ep);
        } else {
          table.Add(key, ep, SourceAdvertised);
        }
        // Another thread may change the table between any two calls, so an exact order cannot be
        // expected here. The size limit must hold at each read, and the snapshot can have one
        // entry at most because a single key is in use.
        EXPECT_LE(table.Candidates(key).size(), Table::kMaxCandidates);
        EXPECT_LE(table.ConfirmedSnapshot().size(), 1u);
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

}  // namespace
}  // namespace veln::discovery
