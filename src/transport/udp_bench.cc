// One TSO burst of the tunnel leaving the UDP socket: 46 sealed datagrams of 1413 bytes to one
// peer over loopback, sent with one Send per datagram against one SendBatch (UDP GSO where the
// kernel has it). A receiver thread drains the far socket through ReadLoop (UDP GRO), so its
// queue does not fill; "delivered" is the share of sent datagrams it saw.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "transport/udp.h"

namespace veln::transport {
namespace {

constexpr size_t kBurst = 46;
constexpr size_t kDatagram = 1413;

// A sending socket and a drained receiving socket on loopback.
class Link {
 public:
  static std::unique_ptr<Link> Open() {
    base::Result<std::unique_ptr<UDP>> tx = UDP::Listen(0);
    base::Result<std::unique_ptr<UDP>> rx = UDP::Listen(0);
    if (!tx || !rx) return nullptr;
    return std::unique_ptr<Link>(new Link(std::move(*tx), std::move(*rx)));
  }
  ~Link() {
    (void)rx_->Close();
    loop_.join();
  }

  UDP& tx() { return *tx_; }
  const base::AddrPort& to() const { return to_; }

  // Reports the send rate and, after a short wait for the receiver, the delivered share.
  void Report(benchmark::State& state) {
    const uint64_t sent = static_cast<uint64_t>(state.iterations()) * kBurst;
    for (int i = 0; i < 200 && received_.load() < sent; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["delivered"] =
        sent == 0 ? 0.0 : static_cast<double>(received_.load()) / static_cast<double>(sent);
    state.SetBytesProcessed(static_cast<int64_t>(sent * kDatagram));
  }

 private:
  Link(std::unique_ptr<UDP> tx, std::unique_ptr<UDP> rx)
      : tx_(std::move(tx)),
        rx_(std::move(rx)),
        to_(*base::IPAddr::Parse("127.0.0.1"), rx_->LocalPort()) {
    loop_ = std::thread([this] {
      rx_->ReadLoop([this](std::span<const uint8_t>, const base::AddrPort&) {
        received_.fetch_add(1, std::memory_order_relaxed);
      });
    });
  }

  std::unique_ptr<UDP> tx_;
  std::unique_ptr<UDP> rx_;
  base::AddrPort to_;
  std::atomic<uint64_t> received_{0};
  std::thread loop_;
};

std::vector<std::vector<uint8_t>> Burst() {
  std::vector<std::vector<uint8_t>> burst;
  for (size_t i = 0; i < kBurst; i++) burst.emplace_back(kDatagram, static_cast<uint8_t>(i));
  return burst;
}

void BM_SendEach(benchmark::State& state) {
  std::unique_ptr<Link> link = Link::Open();
  if (!link) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::vector<std::vector<uint8_t>> burst = Burst();
  for (auto _ : state) {
    for (const std::vector<uint8_t>& d : burst) {
      if (!link->tx().Send(d, link->to())) state.SkipWithError("send failed");
    }
  }
  link->Report(state);
}
BENCHMARK(BM_SendEach)->UseRealTime();

void BM_SendBatch(benchmark::State& state) {
  std::unique_ptr<Link> link = Link::Open();
  if (!link) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::vector<std::vector<uint8_t>> burst = Burst();
  UDP::Batch batch;
  for (auto _ : state) {
    for (const std::vector<uint8_t>& d : burst) batch.Add(d, link->to());
    if (!link->tx().SendBatch(batch)) state.SkipWithError("send failed");
  }
  link->Report(state);
}
BENCHMARK(BM_SendBatch)->UseRealTime();

}  // namespace
}  // namespace veln::transport

BENCHMARK_MAIN();
