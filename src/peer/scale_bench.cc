// How a manager's costs grow with the number of peers: one hub manager with 10, 100 and 1,000
// configured peers, each with a session, and for each size the heap the hub holds per peer, one
// quiet maintenance pass (nothing due), one pass that runs the gossip and vouch round and the
// keepalives, one status snapshot, and one packet sent from the TUN side to a peer. A quiet
// pass and a snapshot should grow linearly (the time per peer, items_per_second, stays level);
// the per-packet cost should not grow at all. A gossip round tells each peer only what is new to
// it, so once every peer has had everything it sends each peer one observed report: it grows
// linearly too, and so do the bytes the hub sends per idle round (BM_ScaleIdleRound).
//
// The peers are real managers, each configured with the hub only; their sends are queued and
// delivered to the hub (and the hub's to them) by Pump, outside any lock.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/tai64n.h"
#include "discovery/signed.h"
#include "discovery/table.h"
#include "peer/manager.h"
#include "peer/testpackets.h"
#include "testing/fake_clock.h"
#include "xeddsa/xeddsa.h"

namespace veln::peer {
namespace {

// Bytes in use on the heap, small chunks and mmapped ones.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

class Star {
 public:
  explicit Star(size_t n) : n_(n) {
    hub_key_.bytes.fill(0x01);
    hub_addr_ = base::AddrPort(base::IPAddr::V4({10, 255, 255, 254}), 7000);
    std::vector<config::Peer> hub_peers;
    spokes_.resize(n);
    for (size_t i = 0; i < n; i++) {
      Spoke& s = spokes_[i];
      std::mt19937 rng(static_cast<uint32_t>(7 + i));  // fixed keys: runs can be repeated
      for (auto& b : s.key.bytes) b = static_cast<uint8_t>(rng());
      s.addr =
          base::AddrPort(base::IPAddr::V4({10, static_cast<uint8_t>(i >> 16),
                                           static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}),
                         7000);
      s.overlay = s.key.Public()->OverlayAddr().As16();
      by_addr_[s.addr.String()] = i;
      config::Peer p;
      p.Name = "peer" + std::to_string(i);
      p.PubKey = s.key.Public()->String();
      p.Endpoints = {s.addr.String()};
      hub_peers.push_back(std::move(p));
    }
    for (size_t i = 0; i < n; i++) {
      Spoke& s = spokes_[i];
      config::Peer hub;
      hub.Name = "hub";
      hub.PubKey = hub_key_.Public()->String();
      hub.Endpoints = {hub_addr_.String()};
      Manager::Options o = options(s.key);
      o.peers = {hub};
      o.send = [this, i](std::span<const uint8_t> b, const base::AddrPort&) -> base::Status {
        queue_.push_back({kHub, spokes_[i].addr, {b.begin(), b.end()}});
        return {};
      };
      s.table = std::make_unique<discovery::Table>(clock_.AsClock());
      o.table = s.table.get();
      s.mgr = std::move(*Manager::Create(std::move(o), log_));
    }
    Manager::Options o = options(hub_key_);
    o.peers = std::move(hub_peers);
    o.send = [this](std::span<const uint8_t> b, const base::AddrPort& to) -> base::Status {
      hub_sent_++;
      hub_bytes_ += b.size();
      if (!sink_only_)
        queue_.push_back({by_addr_.at(to.String()), hub_addr_, {b.begin(), b.end()}});
      return {};
    };
    hub_table_ = std::make_unique<discovery::Table>(clock_.AsClock());
    o.table = hub_table_.get();
    hub_ = std::move(*Manager::Create(std::move(o), log_));
    hub_->Connect();
    Pump();
    size_t up = 0;
    for (const status::PeerStatus& p : hub_->Status().peers) up += p.state == "up";
    if (up != n) {
      std::fprintf(stderr, "scale bench: %zu of %zu sessions came up\n", up, n);
      std::abort();
    }
  }

  // Delivers queued datagrams until none are left.
  void Pump() {
    while (!queue_.empty()) {
      Msg m = std::move(queue_.front());
      queue_.pop_front();
      if (m.to == kHub) {
        hub_->HandleUDP(m.from, m.bytes);
      } else {
        spokes_[m.to].mgr->HandleUDP(m.from, m.bytes);
      }
    }
  }

  // Every spoke runs its maintenance pass, and everything is delivered.
  void TickSpokes() {
    for (Spoke& s : spokes_) s.mgr->Tick();
    Pump();
  }

  // The hub's sends are counted and dropped instead of queued.
  void SinkHub(bool on) { sink_only_ = on; }

  // Queues (untimed) `n` gossip messages from spoke 0, each with 17 records about spoke 1 that
  // spoke 0 signed (forgeries), stamped from `first` on, each newer than the one before.
  void QueueForgedGossip(int n, int64_t first) {
    discovery::SignedRecord r;
    r.Subject = *spokes_[1].key.Public();
    r.Endpoints = {base::AddrPort(base::IPAddr::V4({203, 0, 113, 66}), 7000)};
    r.Sig = *xeddsa::Sign(spokes_[0].key.bytes, r.SignedBytes());
    std::vector<discovery::SignedRecord> batch(17, r);
    const identity::PublicKey hub = *hub_key_.Public();
    for (int i = 0; i < n; i++) {
      for (discovery::SignedRecord& b : batch) {
        b.TS = base::MakeTai64n(base::WallTime(std::chrono::seconds(2'000'000'000 + first++)));
      }
      std::vector<uint8_t> msg{kCtrlGossip};
      const std::vector<uint8_t> body = discovery::MarshalSignedGossip(batch);
      msg.insert(msg.end(), body.begin(), body.end());
      spokes_[0].mgr->SendControlForTest(hub, msg);
    }
  }

  // Queues (untimed) the control traffic one round of a full mesh of the spokes and the hub
  // brings the hub: every spoke passes on a freshly signed record of every spoke, as a member
  // that holds them all does, and vouches for every other spoke and for the hub under the names
  // the hub gives them. Stamps grow with `round`. Pump() then hands it all to the hub.
  void QueueMeshRound(int64_t round) {
    const base::Tai64n ts =
        base::MakeTai64n(base::WallTime(std::chrono::seconds(1'900'000'000 + round * 30)));
    std::vector<discovery::SignedRecord> records;
    for (size_t i = 0; i < n_; i++) {
      discovery::SignedRecord r;
      r.Subject = *spokes_[i].key.Public();
      r.Endpoints = {spokes_[i].addr};
      r.TS = ts;
      r.Sig = *xeddsa::Sign(spokes_[i].key.bytes, r.SignedBytes());
      records.push_back(std::move(r));
    }
    std::vector<std::vector<uint8_t>> gossip;
    for (size_t at = 0; at < records.size(); at += 17) {  // 17 one-endpoint records fill a batch
      const size_t end = std::min(records.size(), at + 17);
      std::vector<uint8_t> msg{kCtrlGossip};
      const std::vector<uint8_t> body = discovery::MarshalSignedGossip(
          std::span(records).subspan(at, end - at));
      msg.insert(msg.end(), body.begin(), body.end());
      gossip.push_back(std::move(msg));
    }
    const identity::PublicKey hub = *hub_key_.Public();
    for (size_t i = 0; i < n_; i++) {
      Spoke& s = spokes_[i];
      std::vector<discovery::Vouch> vouches;
      for (size_t j = 0; j <= n_; j++) {
        if (j == i) continue;
        discovery::Vouch v;
        v.Introducer = *s.key.Public();
        v.Subject = j == n_ ? hub : *spokes_[j].key.Public();
        v.SubjectName = j == n_ ? "hub" : "peer" + std::to_string(j);
        v.TS = ts;
        v.Sig = *xeddsa::Sign(s.key.bytes, v.SignedBytes());
        vouches.push_back(std::move(v));
      }
      for (const std::vector<uint8_t>& msg : gossip) s.mgr->SendControlForTest(hub, msg);
      for (size_t at = 0; at < vouches.size(); at += 13) {  // 13 fit the batch budget
        const size_t end = std::min(vouches.size(), at + 13);
        std::vector<uint8_t> msg{kCtrlVouch};
        const std::vector<uint8_t> body =
            discovery::MarshalVouches(std::span(vouches).subspan(at, end - at));
        msg.insert(msg.end(), body.begin(), body.end());
        s.mgr->SendControlForTest(hub, msg);
      }
    }
  }

  // The heap the hub holds (manager and endpoint table), measured by freeing them.
  size_t FreeHub() {
    queue_.clear();
    queue_.shrink_to_fit();
    const size_t before = heapInUse();
    hub_.reset();
    hub_table_.reset();
    return before - heapInUse();
  }

  Manager& hub() { return *hub_; }
  veln::testing::FakeClock& clock() { return clock_; }
  const IPv6Bytes& Overlay(size_t i) const { return spokes_[i].overlay; }
  IPv6Bytes HubOverlay() const { return hub_key_.Public()->OverlayAddr().As16(); }
  uint64_t hub_sent() const { return hub_sent_; }
  uint64_t hub_bytes() const { return hub_bytes_; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kHub = static_cast<size_t>(-1);
  struct Msg {
    size_t to;
    base::AddrPort from;
    std::vector<uint8_t> bytes;
  };
  struct Spoke {
    identity::PrivateKey key;
    base::AddrPort addr;
    IPv6Bytes overlay{};
    std::unique_ptr<discovery::Table> table;
    std::unique_ptr<Manager> mgr;
  };

  Manager::Options options(const identity::PrivateKey& key) {
    Manager::Options o;
    o.deliver = [](std::span<const uint8_t>) {};
    o.private_key = key;
    o.network_key.fill(0x42);
    o.clock = clock_.AsClock();
    o.wall_clock = [this] {
      return base::WallTime(std::chrono::seconds(1'800'000'000)) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 clock_.Now().time_since_epoch());
    };
    o.jitter = [](base::Duration) { return base::Duration::zero(); };
    o.local_endpoints = [](uint16_t) { return std::vector<base::AddrPort>{}; };
    // Every handshake of the set-up arrives at once; none may be turned away.
    o.handshake_limits.per_source = 1 << 20;
    o.handshake_limits.burst = 1 << 20;
    o.handshake_limits.overall = 1 << 20;
    o.handshake_limits.overall_burst = 1 << 20;
    return o;
  }

  size_t n_;
  veln::testing::FakeClock clock_;
  base::Logger log_{[](std::string_view) {}};
  identity::PrivateKey hub_key_;
  base::AddrPort hub_addr_;
  std::unique_ptr<discovery::Table> hub_table_;
  std::unique_ptr<Manager> hub_;
  std::vector<Spoke> spokes_;
  std::unordered_map<std::string, size_t> by_addr_;
  std::deque<Msg> queue_;
  bool sink_only_ = false;
  uint64_t hub_sent_ = 0;
  uint64_t hub_bytes_ = 0;
};

// One star per size, built on first use and shared by the benchmarks that leave it as it was.
Star& shared(size_t n) {
  static std::map<size_t, std::unique_ptr<Star>> stars;
  std::unique_ptr<Star>& s = stars[n];
  if (s == nullptr) {
    s = std::make_unique<Star>(n);
    s->hub().Tick();  // the first pass runs the first gossip round
  }
  return *s;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
}

// The heap the hub holds per configured peer with a session.
void BM_ScaleMemoryPerPeer(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  size_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Star star(n);
    held = star.FreeHub();
    state.ResumeTiming();
  }
  state.counters["bytes_per_peer"] = static_cast<double>(held) / static_cast<double>(n);
}
BENCHMARK(BM_ScaleMemoryPerPeer)->Apply(sizes)->Iterations(1);

// A pass in which nothing is due: the per-peer checks alone.
void BM_ScaleTickQuiet(benchmark::State& state) {
  Star& star = shared(static_cast<size_t>(state.range(0)));
  star.SinkHub(true);
  for (auto _ : state) star.hub().Tick();
  state.SetItemsProcessed(state.iterations() * state.range(0));  // peers checked per second
}
BENCHMARK(BM_ScaleTickQuiet)->Apply(sizes);

// One status snapshot.
void BM_ScaleStatus(benchmark::State& state) {
  Star& star = shared(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    status::Status st = star.hub().Status();
    benchmark::DoNotOptimize(st.peers.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScaleStatus)->Apply(sizes);

// One 1400-byte packet from the TUN side, to each peer in turn: route lookup, sealing and the
// send. Should cost the same at every size.
void BM_ScaleSendPerPacket(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Star& star = shared(n);
  star.SinkHub(true);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < n; i++) {
    packets.push_back(testing::IPv6Packet(star.HubOverlay(), star.Overlay(i), kProtoICMPv6,
                                          testing::ICMPv6Payload(128, 1400 - 44)));
  }
  const uint64_t sent_before = star.hub_sent();
  size_t i = 0;
  for (auto _ : state) {
    star.hub().HandleTUN(packets[i]);
    if (++i == n) i = 0;
  }
  if (star.hub_sent() - sent_before != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("packets were not sent");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per packet");
}
BENCHMARK(BM_ScaleSendPerPacket)->Apply(sizes);

// The same, always to the first peer: the lookups alone, with one peer's state in the cache.
// Beside the figure above it shows how much of the growth is the cache.
void BM_ScaleSendOnePeer(benchmark::State& state) {
  Star& star = shared(static_cast<size_t>(state.range(0)));
  star.SinkHub(true);
  auto packet = testing::IPv6Packet(star.HubOverlay(), star.Overlay(0), kProtoICMPv6,
                                    testing::ICMPv6Payload(128, 1400 - 44));
  for (auto _ : state) star.hub().HandleTUN(packet);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per packet");
}
BENCHMARK(BM_ScaleSendOnePeer)->Apply(sizes);

// What one round of a full mesh's control traffic costs the hub to take in: n x n records (each
// spoke passes on every spoke's new record) and n x n vouches. Only the first copy of each new
// record is worth a signature check; the vouches all name the hub or its peers and change
// nothing. Runs before the gossip-round
// benchmark, which moves the shared clock; uses its own star, as the records it takes in stay.
void BM_ScaleMeshRoundIn(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Star star(n);
  star.SinkHub(true);
  static int64_t round = 0;
  const uint64_t checks = star.hub().SigChecks();
  for (auto _ : state) {
    state.PauseTiming();
    star.QueueMeshRound(++round);
    state.ResumeTiming();
    star.Pump();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0) * 2);
  // Signature checks the hub made per round: one per member whose new record it takes in.
  state.counters["sig_checks"] = static_cast<double>(star.hub().SigChecks() - checks) /
                                 static_cast<double>(state.iterations());
  state.SetLabel("per round");
}
BENCHMARK(BM_ScaleMeshRoundIn)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

// One peer floods the hub with forged records (full batches of 17, each newer than the last),
// far beyond its budget of signature checks: what one such message costs the hub's receive path
// once the budget is spent. At 50,000 records a second (2,941 messages) this is the share of a
// core the flood takes; checking every record, as the daemon once did, cost 17 checks (about
// 1.5 ms) a message, more than a core.
void BM_ScaleForgedGossipMessage(benchmark::State& state) {
  Star star(2);
  star.SinkHub(true);
  star.QueueForgedGossip(600, 1);  // spends the budget
  star.Pump();
  int64_t t = 1000;
  const uint64_t checks = star.hub().SigChecks();
  for (auto _ : state) {
    state.PauseTiming();
    star.QueueForgedGossip(100, t += 100);
    state.ResumeTiming();
    star.Pump();
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["sig_checks"] = static_cast<double>(star.hub().SigChecks() - checks);
  state.SetLabel("per message");
}
BENCHMARK(BM_ScaleForgedGossipMessage)->Unit(benchmark::kMicrosecond);

// An idle network after convergence, 30 passes a second apart (one gossip round) at the hub and
// at every spoke, everything delivered: what the hub sends per round, in UDP payload bytes
// (bytes_per_round, and per peer), and what its passes and the delivery cost (both ends' receive
// paths, so an upper bound). The one peer the slow refresh sends the whole set every other round
// is part of it. A node of a full mesh of n + 1 members sends what the hub sends.
void BM_ScaleIdleRound(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Star star(n);
  auto pass = [&star] {
    star.clock().Advance(std::chrono::seconds(1));
    star.hub().Tick();
    star.TickSpokes();
  };
  for (int i = 0; i < 130; i++) pass();  // converged, and past the first refresh
  const uint64_t bytes = star.hub_bytes();
  const uint64_t datagrams = star.hub_sent();
  for (auto _ : state) {
    for (int i = 0; i < 30; i++) {
      state.PauseTiming();
      star.clock().Advance(std::chrono::seconds(1));
      star.TickSpokes();
      state.ResumeTiming();
      star.hub().Tick();
      star.Pump();
    }
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["bytes_per_round"] = static_cast<double>(star.hub_bytes() - bytes) / rounds;
  state.counters["bytes_per_peer"] =
      static_cast<double>(star.hub_bytes() - bytes) / rounds / static_cast<double>(n);
  state.counters["datagrams_per_round"] = static_cast<double>(star.hub_sent() - datagrams) / rounds;
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("per 30 s round");
}
BENCHMARK(BM_ScaleIdleRound)->Apply(sizes)->Iterations(4);

// A pass 30 s after the last: the gossip and vouch round and a keepalive to every peer. What
// the hub sends is dropped (the peers would each check every vouch, which is their cost, not
// the hub's); between iterations, untimed, the peers run their own passes, whose keepalives keep
// the hub's sessions fresh. Runs last, since it moves the shared clock.
void BM_ScaleTickGossipRound(benchmark::State& state) {
  Star& star = shared(static_cast<size_t>(state.range(0)));
  star.SinkHub(true);
  for (auto _ : state) {
    state.PauseTiming();
    star.clock().Advance(kGossipInterval);
    star.TickSpokes();
    state.ResumeTiming();
    star.hub().Tick();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScaleTickGossipRound)->Apply(sizes)->Iterations(3);

}  // namespace
}  // namespace veln::peer

BENCHMARK_MAIN();
