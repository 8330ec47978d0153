// Key renewal under a steady stream: every frame sent either way across several renewals must
// arrive, whichever side renews first and when both renew at once, on a network with latency
// (frames are in flight while the handshake completes).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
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
using veln::testing::ManagerHarness;
using Verdict = ManagerHarness::Verdict;
using Packet = ManagerHarness::Packet;

// A network where every packet spends `delay` in flight and each manager runs its maintenance
// pass once a second at its own phase, so passes and traffic interleave as on real hosts.
class LatencyNet {
 public:
  LatencyNet(ManagerHarness& h, base::Duration delay) : h_(h), delay_(delay) {
    h_.SetFilter([this](const Packet& p) {
      if (p.type() == wire::kTypeHandshakeInit && p.from < inits_.size()) inits_[p.from]++;
      return Verdict::kHold;
    });
  }
  // Initiations node i sent while the network ran.
  size_t Inits(size_t i) const { return inits_[i]; }
  ~LatencyNet() { h_.ClearFilter(); }

  // Moves the clock on by `d` in steps of `step`, running the pass of node i whenever its phase
  // comes round and delivering every packet whose time has come.
  void Run(base::Duration d, base::Duration step, const std::vector<base::Duration>& phases,
           const std::function<void()>& each_step) {
    const base::MonoTime end = h_.clock().Now() + d;
    while (h_.clock().Now() < end) {
      h_.clock().Advance(step);
      const base::Duration into_second =
          (h_.clock().Now().time_since_epoch()) % std::chrono::seconds(1);
      for (size_t i = 0; i < phases.size(); i++) {
        if (into_second >= phases[i] && into_second < phases[i] + step) h_.mgr(i).Tick();
      }
      if (each_step) each_step();
      Service();
    }
  }

  // Takes what the managers sent and delivers what is due, until nothing due is left.
  void Service() {
    for (;;) {
      h_.Pump();
      for (Packet& p : h_.TakeHeld()) in_flight_.emplace_back(h_.clock().Now() + delay_, p);
      bool any = false;
      std::vector<Packet> due;
      for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        if (it->first <= h_.clock().Now()) {
          due.push_back(std::move(it->second));
          it = in_flight_.erase(it);
          any = true;
        } else {
          ++it;
        }
      }
      for (const Packet& p : due) h_.Deliver(p);
      if (!any) return;
    }
  }

 private:
  ManagerHarness& h_;
  base::Duration delay_;
  std::deque<std::pair<base::MonoTime, Packet>> in_flight_;
  std::array<size_t, 2> inits_{};
};

std::vector<uint8_t> Numbered(const ManagerHarness::Node& from, const ManagerHarness::Node& to,
                              uint32_t seq) {
  std::vector<uint8_t> payload = {128, 0, 0, 0, static_cast<uint8_t>(seq >> 24),
                                  static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8),
                                  static_cast<uint8_t>(seq)};
  return testing::IPv6Packet(from.overlay, to.overlay, kProtoICMPv6, payload);
}

struct RekeyCase {
  const char* name;
  // alpha makes the first session; beta's (from answering) is `lead` older.
  base::Duration lead;
  base::Duration beta_phase;  // beta's pass runs this far into each second; alpha's at 0
  bool spread;                // whether the managers spread their renewals (as they do by default)
  bool crossing;              // both ends start each renewal before the other's initiation lands
};

class RekeyTest : public ::testing::TestWithParam<RekeyCase> {};

TEST_P(RekeyTest, AStreamBothWaysLosesNoFrameAcrossRenewals) {
  const RekeyCase& c = GetParam();
  ManagerHarness h({"alpha", "beta"}, nullptr, [&](size_t, Manager::Options& o) {
    o.rekey_spread = c.spread ? kRekeySpread : base::Duration::zero();
    o.prompt_reports = true;  // as in the daemon
    o.probe_quiet_paths = true;
  });
  auto& a = h.node(0);
  auto& b = h.node(1);
  h.ConnectSecondOlder(c.lead);
  ASSERT_TRUE(h.AllUp());

  uint32_t seq = 0;
  uint64_t sent_ab = 0, sent_ba = 0;
  size_t inits_alpha = 0, inits_beta = 0;
  {
    LatencyNet net(h, 15ms);
    net.Run(7min, 5ms, {0ms, c.beta_phase}, [&] {
      h.mgr(0).HandleTUN(Numbered(a, b, seq));
      h.mgr(1).HandleTUN(Numbered(b, a, seq++));
      sent_ab++;
      sent_ba++;
    });
    net.Run(1s, 5ms, {0ms, c.beta_phase}, nullptr);  // the last frames land
    inits_alpha = net.Inits(0);
    inits_beta = net.Inits(1);
  }
  std::printf("%s: stale index drops %llu + %llu, lost %llu + %llu of %llu each way\n", c.name,
              static_cast<unsigned long long>(h.mgr(0).StaleIndexDrops()),
              static_cast<unsigned long long>(h.mgr(1).StaleIndexDrops()),
              static_cast<unsigned long long>(sent_ab - h.PeerStatusOf(1, 0).rx_pkts),
              static_cast<unsigned long long>(sent_ba - h.PeerStatusOf(0, 1).rx_pkts),
              static_cast<unsigned long long>(sent_ab));
  if (c.crossing) {
    EXPECT_GE(h.CountLogs(0, {"handshake answered"}), 3u);
    EXPECT_GE(h.CountLogs(1, {"handshake answered"}), 3u);
  } else if (c.spread) {
    // The end that answered the first handshake never needs to renew: the initiator's renewals
    // come first, and every one of them leaves it the answering end again.
    EXPECT_GE(inits_alpha, 3u);
    EXPECT_EQ(inits_beta, 0u);
  }
  const uint64_t renewals = h.CountLogs(0, {"session rekeyed"}) + h.CountLogs(1, {"session rekeyed"});
  EXPECT_GE(renewals, 6u) << "three renewals, each seen at both ends";
  const status::PeerStatus ab = h.PeerStatusOf(0, 1);
  const status::PeerStatus ba = h.PeerStatusOf(1, 0);
  EXPECT_EQ(h.mgr(0).StaleIndexDrops(), 0u);
  EXPECT_EQ(h.mgr(1).StaleIndexDrops(), 0u);
  EXPECT_EQ(ab.rx_drops + ba.rx_drops, 0u);
  EXPECT_EQ(ab.tx_drops + ba.tx_drops, 0u);
  EXPECT_EQ(sent_ab - ba.rx_pkts, 0u) << "frames alpha sent that beta lost";
  EXPECT_EQ(sent_ba - ab.rx_pkts, 0u) << "frames beta sent that alpha lost";
  EXPECT_EQ(h.Delivered(1).size(), sent_ab);
  EXPECT_EQ(h.Delivered(0).size(), sent_ba);
}

INSTANTIATE_TEST_SUITE_P(
    Renewals, RekeyTest,
    ::testing::Values(RekeyCase{"InitiatorRenews", 0s, 500ms, true, false},
                      RekeyCase{"AnsweringEndOlder", 3s, 300ms, true, false},
                      RekeyCase{"SamePassesSpread", 0s, 0ms, true, false},
                      // Without the spread (as a peer that renews at 120 s at either end does),
                      // renewals cross; the sessions in flight must all stay readable.
                      RekeyCase{"BothAtOnce", 0s, 0ms, false, true},
                      RekeyCase{"BothAtOnceOffsetPasses", 0s, 10ms, false, true},
                      RekeyCase{"AnsweringEndFirst", 3s, 300ms, false, false}),
    [](const ::testing::TestParamInfo<RekeyCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace veln::peer
