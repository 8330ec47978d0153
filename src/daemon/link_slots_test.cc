#include "daemon/link_slots.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace veln::daemon {
namespace {

using namespace std::chrono_literals;

base::IPAddr IP(const std::string& text) { return *base::IPAddr::Parse(text); }

TEST(SourceKeyTest, IsTheIPv4AddressOrTheIPv6Slash64) {
  struct Case {
    const char* addr;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"fe80::1%eth0", "fe80::"},
      {"::1", "::"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceKey(IP(c.addr)), IP(c.key)) << c.addr;
  }
}

// Eight links from addresses of one /64: the ninth, from yet another of its addresses, takes the
// place of the oldest; the neighbouring /64 is a source of its own. Once a source's links are all
// authenticated, its next link is refused.
TEST(LinkSlotsTest, PerSourceLimitCountsAnIPv6Slash64AsOneSource) {
  LinkSlots slots;
  const base::MonoTime t0{};
  std::vector<LinkSlots::Id> ids;
  for (int i = 0; i < kMaxLinksPerSource; i++) {
    LinkSlots::Admission a = slots.Admit(IP(base::StrCat("2001:db8:0:1::", i + 1)), t0);
    ASSERT_TRUE(a.admitted);
    EXPECT_FALSE(a.evicted);
    ids.push_back(*a.admitted);
  }
  LinkSlots::Admission ninth = slots.Admit(IP("2001:db8:0:1:ffff::9"), t0);
  ASSERT_TRUE(ninth.admitted);
  EXPECT_EQ(ninth.evicted, ids.front());
  LinkSlots::Admission neighbour = slots.Admit(IP("2001:db8:0:2::1"), t0);
  ASSERT_TRUE(neighbour.admitted);
  EXPECT_FALSE(neighbour.evicted);
  EXPECT_EQ(slots.links(), kMaxLinksPerSource + 1);

  for (size_t i = 1; i < ids.size(); i++) EXPECT_TRUE(slots.Authenticate(ids[i]));
  EXPECT_TRUE(slots.Authenticate(*ninth.admitted));
  LinkSlots::Admission refused = slots.Admit(IP("2001:db8:0:1::77"), t0);
  EXPECT_FALSE(refused.admitted);
  EXPECT_FALSE(refused.evicted);
  EXPECT_EQ(slots.links(), kMaxLinksPerSource + 1);
  slots.Remove(ids[1]);
  EXPECT_TRUE(slots.Admit(IP("2001:db8:0:1::77"), t0).admitted);
}

// When unauthenticated links are at their limit, the oldest of the most crowded source gives
// way; among equally crowded sources, the oldest link.
TEST(LinkSlotsTest, TheOldestLinkOfTheMostCrowdedSourceGivesWay) {
  LinkSlots slots(LinkLimits{.links = 10, .pending = 3, .per_source = 3});
  const base::MonoTime t0{};
  const auto b1 = slots.Admit(IP("198.51.100.2"), t0).admitted;
  const auto a1 = slots.Admit(IP("198.51.100.1"), t0).admitted;
  const auto a2 = slots.Admit(IP("198.51.100.1"), t0).admitted;
  ASSERT_TRUE(b1 && a1 && a2);
  // A holds two, B one: A's oldest goes, though B's is older.
  LinkSlots::Admission c = slots.Admit(IP("198.51.100.3"), t0);
  ASSERT_TRUE(c.admitted);
  EXPECT_EQ(c.evicted, a1);
  // Every source holds one: the oldest of all goes.
  LinkSlots::Admission d = slots.Admit(IP("198.51.100.4"), t0);
  ASSERT_TRUE(d.admitted);
  EXPECT_EQ(d.evicted, b1);
  // An authenticated link never gives way, however old.
  EXPECT_TRUE(slots.Authenticate(*a2));
  LinkSlots::Admission e = slots.Admit(IP("198.51.100.5"), t0);
  ASSERT_TRUE(e.admitted);
  EXPECT_FALSE(e.evicted);
  LinkSlots::Admission f = slots.Admit(IP("198.51.100.6"), t0);
  ASSERT_TRUE(f.admitted);
  EXPECT_EQ(f.evicted, c.admitted);
  EXPECT_FALSE(slots.Authenticate(*a1)) << "a link that gave way was authenticated";
  EXPECT_EQ(slots.pending(), 3);
  EXPECT_EQ(slots.links(), 4);
}

// All links in use: an unauthenticated one makes room; with every link authenticated the new one
// is refused until one ends.
TEST(LinkSlotsTest, AllLinksInUseRefusesOnlyWhenEveryLinkIsAuthenticated) {
  LinkSlots slots(LinkLimits{.links = 3, .pending = 3, .per_source = 3});
  const base::MonoTime t0{};
  std::vector<LinkSlots::Id> ids;
  for (int i = 0; i < 3; i++) ids.push_back(*slots.Admit(IP(base::StrCat("10.0.0.", i)), t0).admitted);
  ASSERT_TRUE(slots.Authenticate(ids[0]) && slots.Authenticate(ids[1]));
  LinkSlots::Admission next = slots.Admit(IP("10.0.0.9"), t0);
  ASSERT_TRUE(next.admitted);
  EXPECT_EQ(next.evicted, ids[2]);
  ASSERT_TRUE(slots.Authenticate(*next.admitted));
  EXPECT_FALSE(slots.Admit(IP("10.0.0.10"), t0).admitted);
  slots.Remove(ids[0]);
  EXPECT_TRUE(slots.Admit(IP("10.0.0.10"), t0).admitted);
}

// An outsider floods from 16 addresses, 8 links each and again and again; a member's link that
// arrives in the middle of it is never the one to give way, and the outsider never holds more
// than the unauthenticated share.
TEST(LinkSlotsTest, AFloodFromSixteenSourcesNeverPushesOutAMembersLink) {
  LinkSlots slots;
  const base::MonoTime t0{};
  auto flood = [&](int rounds) {
    for (int r = 0; r < rounds; r++) {
      for (int s = 0; s < 16; s++) {
        for (int i = 0; i < kMaxLinksPerSource; i++) {
          ASSERT_TRUE(slots.Admit(IP(base::StrCat("203.0.113.", s)), t0).admitted);
          ASSERT_LE(slots.pending(), kMaxPendingLinks);
        }
      }
    }
  };
  flood(1);
  LinkSlots::Admission member = slots.Admit(IP("192.0.2.1"), t0);
  ASSERT_TRUE(member.admitted);
  std::set<LinkSlots::Id> evicted;
  for (int r = 0; r < 10; r++) {
    for (int s = 0; s < 16; s++) {
      LinkSlots::Admission a = slots.Admit(IP(base::StrCat("203.0.113.", s)), t0);
      ASSERT_TRUE(a.admitted);
      if (a.evicted) evicted.insert(*a.evicted);
    }
  }
  EXPECT_FALSE(evicted.contains(*member.admitted));
  EXPECT_TRUE(slots.Authenticate(*member.admitted));
  EXPECT_EQ(slots.pending(), kMaxPendingLinks - 1);
}

TEST(LinkSlotsTest, UnauthenticatedLinksExpireAtTheirDeadline) {
  LinkSlots slots(LinkLimits{.auth_timeout = 10s});
  const base::MonoTime t0 = base::MonoTime{} + 100s;
  const auto first = slots.Admit(IP("192.0.2.1"), t0).admitted;
  const auto second = slots.Admit(IP("192.0.2.2"), t0 + 1s).admitted;
  const auto third = slots.Admit(IP("192.0.2.3"), t0 + 2s).admitted;
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(slots.NextDeadline(), t0 + 10s);
  ASSERT_TRUE(slots.Authenticate(*first));
  EXPECT_EQ(slots.NextDeadline(), t0 + 11s);
  std::vector<LinkSlots::Id> out;
  slots.Expired(t0 + 11s - 1ns, out);
  EXPECT_TRUE(out.empty());
  slots.Expired(t0 + 20s, out);
  EXPECT_EQ(out, (std::vector<LinkSlots::Id>{*second, *third}));
  slots.Remove(*second);
  slots.Remove(*third);
  EXPECT_FALSE(slots.NextDeadline());
  EXPECT_EQ(slots.links(), 1);
}

}  // namespace
}  // namespace veln::daemon
