// Several real peer managers wired back to back over an in-memory network, for tests of
// handshakes, traffic, rekeying, access control and the drop paths.
//
// Every node gets a fresh key pair, a UDP address 192.0.2.<i+1>:51820 on the fake network, its
// own endpoint table and a logger that captures lines. By default each node has every other
// node configured as a peer with that address as its endpoint. All managers share one FakeClock
// (and a wall clock derived from it for handshake stamps). Both ends of a session renew it at the
// same age (no rekey spread), and the prompt observed-endpoint reports and quiet-path probes are
// off, unless a test's options say otherwise.
//
// Datagrams and link frames that a manager sends are pushed onto one queue; nothing is delivered
// inline, since a manager sends while holding its own lock and an answer delivered inline would
// re-enter it. Pump() delivers the queue outside any lock, in order, and keeps going while the
// deliveries produce more. A filter sees every packet first and may pass, drop, duplicate or
// hold it; held packets wait until ReleaseHeld(), which is how tests reorder traffic and keep
// frames "in flight". UseLink(a, b) carries everything between two nodes over a stream-link
// pair instead of UDP; AddLink(a, b) makes the pair without rerouting, for a dialer to hand
// out. A node sees no interface addresses unless SetInterfaceAddrs gives it some (its local
// endpoints also need a listen port, set on its manager), so the host's own interfaces never
// leak into a test.
//
// Thread safety: the queue and the captured output have their own lock, so managers may send
// from several threads; Pump, Step and RunUntil are for the test's main thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "base/tai64n.h"
#include "config/config.h"
#include "discovery/table.h"
#include "identity/keys.h"
#include "peer/localendpoints.h"
#include "peer/manager.h"
#include "status/status.h"
#include "testing/fake_clock.h"

namespace veln::testing {

// An endpoint from its text form; the text must be valid.
inline base::AddrPort EP(const char* text) { return *base::AddrPort::Parse(text); }

// The stamp of a signed statement made `secs` seconds after the Unix epoch.
inline base::Tai64n Stamp(int64_t secs) {
  return base::MakeTai64n(base::WallTime(std::chrono::seconds(secs)));
}

class ManagerHarness {
 public:
  static constexpr uint16_t kPort = 51820;

  // One outer message in flight.
  struct Packet {
    size_t from = 0;
    size_t to = 0;  // kNowhere when the address belongs to no node
    base::AddrPort from_addr;
    base::AddrPort to_addr;
    bool over_link = false;
    std::vector<uint8_t> bytes;
    uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
  };
  static constexpr size_t kNowhere = static_cast<size_t>(-1);

  enum class Verdict { kPass, kDrop, kDuplicate, kHold };
  using Filter = std::function<Verdict(const Packet&)>;

  struct Node {
    std::string name;
    identity::PrivateKey priv;
    identity::PublicKey pub;
    peer::IPv6Bytes overlay{};
    base::AddrPort addr;
    std::unique_ptr<discovery::Table> table;
    std::unique_ptr<base::Logger> log;
    std::unique_ptr<peer::Manager> mgr;
    std::vector<config::Peer> peers;  // as configured, for Restart
    // Called for every packet the manager delivers, after it is recorded (under the manager's
    // lock: it must not call into that manager).
    std::function<void(std::span<const uint8_t>)> on_deliver;
  };

  // Builds one node per name. `configure`, when given, may change each node's peer list before
  // its manager is made (called with the node index and the default list); `options`, when
  // given, may change the rest of its manager's options (the relay settings, say).
  explicit ManagerHarness(
      std::vector<std::string> names,
      std::function<void(size_t, std::vector<config::Peer>&)> configure = nullptr,
      std::function<void(size_t, peer::Manager::Options&)> options = nullptr)
      : options_(std::move(options)) {
    const auto n = names.size();
    nodes_.resize(n);
    for (size_t i = 0; i < n; i++) {
      Node& nd = nodes_[i];
      nd.name = names[i];
      // Deterministic keys, so a failing run can be repeated exactly.
      std::mt19937 rng(static_cast<uint32_t>(1000 + i));
      for (auto& b : nd.priv.bytes) b = static_cast<uint8_t>(rng());
      nd.pub = *nd.priv.Public();
      nd.overlay = nd.pub.OverlayAddr().As16();
      nd.addr = base::AddrPort(base::IPAddr::V4({192, 0, 2, static_cast<uint8_t>(i + 1)}), kPort);
    }
    for (size_t i = 0; i < n; i++) {
      std::vector<config::Peer> peers;
      for (size_t j = 0; j < n; j++) {
        if (j == i) continue;
        config::Peer p;
        p.Name = nodes_[j].name;
        p.PubKey = nodes_[j].pub.String();
        p.Endpoints = {nodes_[j].addr.String()};
        peers.push_back(std::move(p));
      }
      if (configure) configure(i, peers);
      Build(i, std::move(peers));
    }
  }

  // While it lives, a thread sits inside node i's manager lock: it delivers `pkt` (a data frame
  // carrying a packet for node i) and node i's deliver function waits there until Release (or
  // destruction). Tests use it to show that a path never waits for the lock.
  class LockHolder {
   public:
    LockHolder(ManagerHarness& h, size_t i, Packet pkt) : h_(h), i_(i) {
      std::shared_future<void> released = release_.get_future().share();
      h_.nodes_[i_].on_deliver = [this, released](std::span<const uint8_t>) {
        if (used_.exchange(true)) return;
        entered_.set_value();
        released.wait();
      };
      std::future<void> entered = entered_.get_future();
      thread_ = std::thread([this, pkt = std::move(pkt)] { h_.Deliver(pkt); });
      entered.wait();
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void Release() {
      if (!thread_.joinable()) return;
      release_.set_value();
      thread_.join();
      h_.nodes_[i_].on_deliver = nullptr;
    }

   private:
    ManagerHarness& h_;
    size_t i_;
    std::promise<void> entered_;
    std::promise<void> release_;
    std::atomic<bool> used_{false};
    std::thread thread_;
  };

  // Replaces node i's manager with a new one with the same key and peers, as a restart of its
  // daemon would: no sessions, no handshake state, nothing learned. Its captured logs stay.
  // (The options function of the constructor applies again.)
  void Restart(size_t i) {
    nodes_[i].mgr.reset();
    Build(i, nodes_[i].peers);
  }

  size_t size() const { return nodes_.size(); }
  Node& node(size_t i) { return nodes_[i]; }
  peer::Manager& mgr(size_t i) { return *nodes_[i].mgr; }
  FakeClock& clock() { return clock_; }

  void SetFilter(Filter f) { filter_ = std::move(f); }
  void ClearFilter() { filter_ = nullptr; }

  // From now on, everything node a sends to b's address, and everything b sends to a's, travels
  // as frames of one stream-link pair instead of UDP datagrams.
  void UseLink(size_t a, size_t b) {
    AddLink(a, b);
    rerouted_.insert({a, b});
    rerouted_.insert({b, a});
  }
  // A stream-link pair between a and b that carries only what is sent on it (a dialer hands out
  // LinkOf(a, b)); datagrams between them stay datagrams.
  void AddLink(size_t a, size_t b) {
    links_[{a, b}] = std::make_shared<LinkEnd>(this, a, b);
    links_[{b, a}] = std::make_shared<LinkEnd>(this, b, a);
  }
  // The end of the (a, b) link that node a sends on (and that b's frames arrive with at a).
  peer::Link LinkOf(size_t a, size_t b) { return links_.at({a, b}); }
  // Makes every later Send on node a's end of the (a, b) link fail.
  void BreakLink(size_t a, size_t b) { links_.at({a, b})->broken = true; }
  bool LinkClosed(size_t a, size_t b) { return links_.at({a, b})->closed; }

  // Delivers queued packets, and those their delivery produces, until the queue is empty or
  // max_deliveries were made. Returns the number delivered.
  size_t Pump(size_t max_deliveries = 100000) {
    size_t delivered = 0;
    while (delivered < max_deliveries) {
      Packet pkt;
      {
        base::MutexLock l(mu_);
        if (queue_.empty()) break;
        pkt = std::move(queue_.front());
        queue_.pop_front();
      }
      Verdict v = filter_ ? filter_(pkt) : Verdict::kPass;
      switch (v) {
        case Verdict::kDrop:
          break;
        case Verdict::kHold:
          held_.push_back(std::move(pkt));
          break;
        case Verdict::kDuplicate:
          Deliver(pkt);
          Deliver(pkt);
          delivered += 2;
          break;
        case Verdict::kPass:
          Deliver(pkt);
          delivered++;
          break;
      }
    }
    return delivered;
  }

  // Puts the held packets back at the front of the queue, bypassing the filter once.
  std::vector<Packet> TakeHeld() { return std::exchange(held_, {}); }
  size_t ReleaseHeld() {
    size_t n = 0;
    for (Packet& p : TakeHeld()) {
      Deliver(p);
      n++;
    }
    return n + Pump();
  }

  // Feeds one packet to its node as if it had arrived, outside the queue and the filter.
  void Deliver(const Packet& pkt) {
    if (pkt.to == kNowhere) return;
    if (pkt.over_link) {
      nodes_[pkt.to].mgr->HandleLink(links_.at({pkt.to, pkt.from}), pkt.bytes);
    } else {
      nodes_[pkt.to].mgr->HandleUDP(pkt.from_addr, pkt.bytes);
    }
  }

  // Packets sent so far that are still queued (for inspection).
  std::deque<Packet> Queued() {
    base::MutexLock l(mu_);
    return queue_;
  }
  // Every packet ever sent, in order, with its verdict-independent bytes.
  std::vector<Packet> Sent() {
    base::MutexLock l(mu_);
    return sent_;
  }
  void ClearSent() {
    base::MutexLock l(mu_);
    sent_.clear();
  }

  // Advances the clock by one second, runs every manager's maintenance pass and pumps.
  void Step(base::Duration d = std::chrono::seconds(1)) {
    clock_.Advance(d);
    for (Node& nd : nodes_) nd.mgr->Tick();
    Pump();
  }
  // Steps until pred holds (checked before each step); false if it never did.
  bool RunUntil(const std::function<bool()>& pred, int max_steps) {
    for (int i = 0; i < max_steps; i++) {
      if (pred()) return true;
      Step();
    }
    return pred();
  }

  // Node 0 handshakes with node 1 while node 1's response is held for `lead`: node 1's session
  // (made when it answered) is then `lead` older than node 0's, so node 1 alone reaches the
  // rekey age first. The filter is cleared afterwards.
  void ConnectSecondOlder(base::Duration lead) {
    SetFilter([](const Packet& p) {
      return p.type() == wire::kTypeHandshakeResp ? Verdict::kHold : Verdict::kPass;
    });
    nodes_[0].mgr->Connect();
    Pump();
    clock_.Advance(lead);
    ClearFilter();
    ReleaseHeld();
  }

  // Connects every node and pumps.
  void ConnectAll() {
    for (Node& nd : nodes_) nd.mgr->Connect();
    Pump();
  }

  // The status entry node i keeps for node j.
  status::PeerStatus PeerStatusOf(size_t i, size_t j) {
    for (const status::PeerStatus& ps : nodes_[i].mgr->Status().peers) {
      if (ps.name == nodes_[j].name) return ps;
    }
    return {};
  }
  bool Up(size_t i, size_t j) { return PeerStatusOf(i, j).state == "up"; }
  bool AllUp() {
    for (size_t i = 0; i < size(); i++) {
      for (size_t j = 0; j < size(); j++) {
        if (i != j && !Up(i, j)) return false;
      }
    }
    return true;
  }

  // The interface addresses node i's manager sees from now on.
  void SetInterfaceAddrs(size_t i, std::vector<peer::InterfaceAddr> addrs) {
    base::MutexLock l(mu_);
    iface_addrs_[i] = std::move(addrs);
  }

  // Sends one control message (sub-type byte and body) from node `from` to node `to` in their
  // session, as if `from`'s control channel had sent it; false without a session. The frame is
  // queued like any other: Pump() delivers it.
  bool SendControl(size_t from, size_t to, std::span<const uint8_t> msg) {
    return nodes_[from].mgr->SendControlForTest(nodes_[to].pub, msg);
  }

  // Captured output of node i.
  std::vector<std::string> Logs(size_t i) {
    base::MutexLock l(mu_);
    return logs_[i];
  }
  // Number of captured lines of node i that contain every one of the given pieces.
  size_t CountLogs(size_t i, std::initializer_list<std::string_view> pieces) {
    size_t n = 0;
    for (const std::string& line : Logs(i)) {
      bool all = true;
      for (std::string_view p : pieces) all = all && line.find(p) != std::string::npos;
      if (all) n++;
    }
    return n;
  }
  std::vector<std::vector<uint8_t>> Delivered(size_t i) {
    base::MutexLock l(mu_);
    return delivered_[i];
  }
  void ClearDelivered(size_t i) {
    base::MutexLock l(mu_);
    delivered_[i].clear();
  }

 private:
  // One direction of a stream-link pair: what node `from` sends on, and what frames from `to`
  // arrive with at `from`.
  struct LinkEnd : peer::ClosableSender {
    LinkEnd(ManagerHarness* h, size_t from, size_t to) : h(h), from(from), to(to) {}
    base::Status Send(std::span<const uint8_t> frame) override {
      if (broken || closed) return base::Fail("link broken");
      Packet p;
      p.from = from;
      p.to = to;
      p.from_addr = h->nodes_[from].addr;
      p.to_addr = h->nodes_[to].addr;
      p.over_link = true;
      p.bytes.assign(frame.begin(), frame.end());
      h->Enqueue(std::move(p));
      return {};
    }
    void Close() override { closed = true; }
    ManagerHarness* h;
    size_t from;
    size_t to;
    std::atomic<bool> broken{false};
    std::atomic<bool> closed{false};
  };

  void Enqueue(Packet p) {
    base::MutexLock l(mu_);
    sent_.push_back(p);
    queue_.push_back(std::move(p));
  }

  void Build(size_t i, std::vector<config::Peer> peers) {
    Node& nd = nodes_[i];
    nd.peers = peers;
    nd.table = std::make_unique<discovery::Table>(clock_.AsClock());
    nd.log = std::make_unique<base::Logger>([this, i](std::string_view line) {
      base::MutexLock l(mu_);
      logs_[i].emplace_back(line);
    });
    nd.log->SetLevel(base::Level::kDebug);
    peer::Manager::Options o;
    o.peers = std::move(peers);
    o.send = [this, i](std::span<const uint8_t> b, const base::AddrPort& to) -> base::Status {
      Packet p;
      p.from = i;
      p.to = kNowhere;
      for (size_t j = 0; j < nodes_.size(); j++) {
        if (nodes_[j].addr == to) p.to = j;
      }
      p.from_addr = nodes_[i].addr;
      p.to_addr = to;
      p.bytes.assign(b.begin(), b.end());
      if (p.to != kNowhere && rerouted_.contains({i, p.to})) {
        p.over_link = true;
      }
      Enqueue(std::move(p));
      return {};
    };
    o.deliver = [this, i](std::span<const uint8_t> b) {
      {
        base::MutexLock l(mu_);
        delivered_[i].emplace_back(b.begin(), b.end());
      }
      if (nodes_[i].on_deliver) nodes_[i].on_deliver(b);
    };
    o.table = nd.table.get();
    o.private_key = nd.priv;
    o.network_key.fill(0x42);
    o.clock = clock_.AsClock();
    o.wall_clock = [this] {
      return base::WallTime(std::chrono::seconds(1'800'000'000)) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 clock_.Now().time_since_epoch());
    };
    o.jitter = [](base::Duration) { return base::Duration::zero(); };
    // Both ends renew at the same age unless a test asks for the spread, so that the end with
    // the older session (ConnectSecondOlder) is the one that renews first.
    o.rekey_spread = base::Duration::zero();
    // The prompt observed-endpoint reports and the probes of quiet paths add frames and
    // handshakes to the fixed schedules most tests count; tests of those reactions turn them on.
    o.prompt_reports = false;
    o.probe_quiet_paths = false;
    o.local_endpoints = [this, i](uint16_t port) {
      base::MutexLock l(mu_);
      return peer::filterLocalEndpoints(iface_addrs_[i], port);
    };
    auto rng = std::make_shared<std::mt19937>(static_cast<uint32_t>(7 + i));
    o.random_index = [rng] { return static_cast<uint32_t>((*rng)()); };
    if (options_) options_(i, o);
    auto m = peer::Manager::Create(std::move(o), *nd.log);
    if (!m) {
      std::fprintf(stderr, "manager harness: %s\n", m.error().text().c_str());
      std::abort();
    }
    nd.mgr = std::move(*m);
  }

  std::function<void(size_t, peer::Manager::Options&)> options_;
  FakeClock clock_;
  std::vector<Node> nodes_;
  std::map<std::pair<size_t, size_t>, std::shared_ptr<LinkEnd>> links_;
  std::set<std::pair<size_t, size_t>> rerouted_;  // UseLink pairs: datagrams go over the link
  Filter filter_;
  std::vector<Packet> held_;

  base::Mutex mu_;  // guards what managers touch from their send, deliver and log functions
  std::deque<Packet> queue_ GUARDED_BY(mu_);
  std::vector<Packet> sent_ GUARDED_BY(mu_);
  std::map<size_t, std::vector<std::string>> logs_ GUARDED_BY(mu_);
  std::map<size_t, std::vector<std::vector<uint8_t>>> delivered_ GUARDED_BY(mu_);
  std::map<size_t, std::vector<peer::InterfaceAddr>> iface_addrs_ GUARDED_BY(mu_);
};

}  // namespace veln::testing
