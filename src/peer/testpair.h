// Managers back to back with the least plumbing possible, for the data-path benchmark and the
// allocation test: each send function writes into slots per destination whose buffers are
// reused, so the plumbing itself allocates nothing per packet. Pair joins two managers directly;
// Relayed joins two that cannot reach each other through a third that relays.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "discovery/table.h"
#include "peer/manager.h"
#include "testing/fake_clock.h"

namespace veln::peer::testing {

class Pair {
 public:
  Pair() {
    for (int i = 0; i < 2; i++) {
      keys_[i].bytes.fill(static_cast<uint8_t>(0x10 + i));
      addrs_[i] = base::AddrPort(base::IPAddr::V4({192, 0, 2, static_cast<uint8_t>(1 + i)}), 7000);
    }
    for (int i = 0; i < 2; i++) {
      const int other = 1 - i;
      config::Peer p;
      p.Name = i == 0 ? "beta" : "alpha";
      p.PubKey = keys_[other].Public()->String();
      p.Endpoints = {addrs_[other].String()};
      Manager::Options o;
      o.peers = {p};
      o.send = [this, other](std::span<const uint8_t> b, const base::AddrPort&) -> base::Status {
        Slot& s = slots_[other];
        s.bytes.assign(b.begin(), b.end());
        s.full = true;
        return {};
      };
      o.deliver = [this](std::span<const uint8_t> b) {
        delivered_++;
        last_delivered_size_ = b.size();
      };
      tables_[i] = std::make_unique<discovery::Table>(clock_.AsClock());
      o.table = tables_[i].get();
      o.private_key = keys_[i];
      o.network_key = NetworkKey();
      o.clock = clock_.AsClock();
      mgrs_[i] = std::move(*Manager::Create(std::move(o), log_));
    }
    mgrs_[0]->Connect();
    while (Pump()) {
    }
  }

  // Delivers whatever is in the slots; false when both were empty.
  bool Pump() {
    bool any = false;
    for (int to = 0; to < 2; to++) {
      if (!slots_[to].full) continue;
      slots_[to].full = false;
      mgrs_[to]->HandleUDP(addrs_[1 - to], slots_[to].bytes);
      any = true;
    }
    return any;
  }

  Manager& alpha() { return *mgrs_[0]; }
  Manager& beta() { return *mgrs_[1]; }
  const base::AddrPort& addr(int i) const { return addrs_[i]; }
  // Both managers use this network key.
  static std::array<uint8_t, 32> NetworkKey() {
    std::array<uint8_t, 32> k;
    k.fill(0x42);
    return k;
  }
  IPv6Bytes Overlay(int i) { return keys_[i].Public()->OverlayAddr().As16(); }
  identity::PublicKey Key(int i) { return *keys_[i].Public(); }
  uint64_t delivered() const { return delivered_; }
  size_t last_delivered_size() const { return last_delivered_size_; }

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    bool full = false;
  };
  veln::testing::FakeClock clock_;
  base::Logger log_{[](std::string_view) {}};
  identity::PrivateKey keys_[2];
  base::AddrPort addrs_[2];
  std::unique_ptr<discovery::Table> tables_[2];
  std::unique_ptr<Manager> mgrs_[2];
  Slot slots_[2];
  uint64_t delivered_ = 0;
  size_t last_delivered_size_ = 0;
};

// alpha relays; beta and gamma drop every datagram between them, so their session runs through
// alpha ("relay(alpha)" on both sides) once the constructor returns.
class Relayed {
 public:
  static constexpr int kAlpha = 0, kBeta = 1, kGamma = 2;
  static constexpr const char* kNames[3] = {"alpha", "beta", "gamma"};

  Relayed() {
    for (int i = 0; i < 3; i++) {
      keys_[i].bytes.fill(static_cast<uint8_t>(0x20 + i));
      addrs_[i] = base::AddrPort(base::IPAddr::V4({192, 0, 2, static_cast<uint8_t>(1 + i)}), 7000);
    }
    for (int i = 0; i < 3; i++) {
      Manager::Options o;
      for (int j = 0; j < 3; j++) {
        if (j == i) continue;
        config::Peer p;
        p.Name = kNames[j];
        p.PubKey = keys_[j].Public()->String();
        p.Endpoints = {addrs_[j].String()};
        o.peers.push_back(p);
      }
      o.send = [this, i](std::span<const uint8_t> b, const base::AddrPort& to) -> base::Status {
        for (int j = 0; j < 3; j++) {
          if (addrs_[j] != to) continue;
          if ((i == kBeta && j == kGamma) || (i == kGamma && j == kBeta)) break;
          Slot& s = slots_[j];
          if (s.n == kSlotDepth) {
            std::fprintf(stderr, "testpair: more than %zu datagrams queued\n", kSlotDepth);
            std::abort();
          }
          s.from[s.n] = i;
          s.bytes[s.n++].assign(b.begin(), b.end());
        }
        return {};
      };
      o.deliver = [this, i](std::span<const uint8_t> b) {
        delivered_[i]++;
        last_delivered_size_ = b.size();
      };
      tables_[i] = std::make_unique<discovery::Table>(clock_.AsClock());
      o.table = tables_[i].get();
      o.private_key = keys_[i];
      o.network_key = Pair::NetworkKey();
      o.clock = clock_.AsClock();
      o.relay = i == kAlpha;
      mgrs_[i] = std::move(*Manager::Create(std::move(o), log_));
    }
    for (auto& m : mgrs_) m->Connect();
    while (Pump()) {
    }
    // The first pass a second later offers the initiations through alpha.
    clock_.Advance(std::chrono::seconds(1));
    for (auto& m : mgrs_) m->Tick();
    while (Pump()) {
    }
  }

  // Delivers whatever is in the slots; false when all were empty.
  bool Pump() {
    bool any = false;
    for (int to = 0; to < 3; to++) {
      // Node `to` never sends to itself, so its slot does not change while it handles these.
      Slot& s = slots_[to];
      for (size_t k = 0; k < s.n; k++) mgrs_[to]->HandleUDP(addrs_[s.from[k]], s.bytes[k]);
      any = any || s.n > 0;
      s.n = 0;
    }
    return any;
  }

  Manager& mgr(int i) { return *mgrs_[i]; }
  IPv6Bytes Overlay(int i) { return keys_[i].Public()->OverlayAddr().As16(); }
  uint64_t delivered(int i) const { return delivered_[i]; }
  size_t last_delivered_size() const { return last_delivered_size_; }

 private:
  static constexpr size_t kSlotDepth = 16;
  struct Slot {
    std::vector<uint8_t> bytes[kSlotDepth];
    int from[kSlotDepth] = {};
    size_t n = 0;
  };
  veln::testing::FakeClock clock_;
  base::Logger log_{[](std::string_view) {}};
  identity::PrivateKey keys_[3];
  base::AddrPort addrs_[3];
  std::unique_ptr<discovery::Table> tables_[3];
  std::unique_ptr<Manager> mgrs_[3];
  Slot slots_[3];
  uint64_t delivered_[3] = {};
  size_t last_delivered_size_ = 0;
};

}  // namespace veln::peer::testing
