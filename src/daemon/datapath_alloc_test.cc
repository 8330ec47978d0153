// The daemon's two packet loops allocate nothing per packet once warmed up: the TUN task (read a
// packet from the device, seal it, send the datagram through the daemon's send batch and the
// real UDP socket) and the UDP task (receive the datagram, open it, hand the packet to the device
// through the daemon's delivery batch). Two daemons on loopback carry echo requests both ways;
// the global operator new counts the allocations made on the two tasks of each daemon (marked
// through the task_start hook) while the count is armed. The device here is a fake that itself
// neither allocates on reads nor on writes, so whatever is counted is the daemon's: its loops,
// the manager's send and receive paths, the sessions and the UDP socket's batches. What runs on
// other threads (the maintenance pass, the test) is not counted.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>

#include "config/config.h"
#include "daemon/daemon.h"
#include "peer/ipv6.h"
#include "transport/udp.h"
#include "tunif/iface.h"
#include "testing/count_allocations.h"

namespace {

thread_local bool packet_task = false;  // this thread is a daemon's "tun" or "udp" task
std::atomic<int> packet_tasks{0};       // how many threads were marked so
std::atomic<bool> armed{false};
std::atomic<size_t> allocations{0};

}  // namespace

// g++ sees malloc inside operator new and free inside operator delete after inlining and
// complains of a mismatch; the pair is consistent by construction.
#if VELN_COUNT_ALLOCATIONS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (packet_task && armed.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's temporary buffer takes one), so that every block
// the replaced delete frees came from the replaced new.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (packet_task && armed.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace veln::daemon {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPacket = 1280;  // bytes of every echo request

// A device holding one packet at a time each way, in buffers sized once: Put hands the daemon
// a packet to read, WaitWritten waits until the daemon wrote one.
class QuietIface : public tunif::Iface {
 public:
  QuietIface() { buf_.fill(0); }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Result<std::span<uint8_t>> ReadPacket() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || pending_; });
    if (closed_) return base::Fail(tunif::kClosed);
    pending_ = false;
    return std::span(buf_).subspan(tunif::kHeadroom, kPacket);
  }
  base::Status WritePacket(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    written_++;
    last_size_ = packet.size();
    cv_.notify_all();
    return {};
  }
  const std::string& Name() const override { return name_; }
  int MTU() const override { return tunif::kMTU; }

  // Waits until the last packet put was read, then puts `packet` (kPacket bytes).
  void Put(std::span<const uint8_t> packet) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pending_; });
    std::copy(packet.begin(), packet.end(), buf_.begin() + tunif::kHeadroom);
    pending_ = true;
    cv_.notify_all();
  }
  // Waits up to `limit` until more than `seen` packets were written; the count written.
  size_t WaitWritten(size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return written_ > seen; });
    return written_;
  }
  size_t last_size() {
    std::lock_guard lock(mu_);
    return last_size_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<uint8_t, tunif::kHeadroom + kPacket> buf_;
  bool pending_ = false;
  bool closed_ = false;
  size_t written_ = 0;
  size_t last_size_ = 0;
  std::string name_ = "quiet0";
};

// An ICMPv6 echo request of kPacket bytes from src to dst.
std::vector<uint8_t> EchoRequest(const base::IPAddr& src, const base::IPAddr& dst) {
  std::vector<uint8_t> p(kPacket, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((kPacket - 40) >> 8);
  p[5] = static_cast<uint8_t>(kPacket - 40);
  p[6] = 58;  // ICMPv6
  p[7] = 64;  // hop limit
  auto s = src.As16(), d = dst.As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p[40] = 128;  // echo request
  const uint16_t sum = peer::icmpv6Checksum(p);
  p[42] = static_cast<uint8_t>(sum >> 8);
  p[43] = static_cast<uint8_t>(sum);
  return p;
}

struct Node {
  config::Config cfg;
  identity::PublicKey key;
  std::unique_ptr<transport::UDP> udp;
  QuietIface* tun = nullptr;
  std::unique_ptr<Daemon> daemon;
  std::stop_source stop;
  std::future<base::Status> run;
};

TEST(DaemonDataPathTest, PacketLoopsAllocateNothingPerPacket) {
  if (!VELN_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
  base::Logger log([](std::string_view) {});
  const std::string psk = "Q0hBTkdFIE1FIFBMRUFTRSAwMTIzNDU2Nzg5QUJDREU=";
  std::array<Node, 2> n;
  for (int i = 0; i < 2; i++) {
    n[i].cfg = config::Generate(i == 0 ? "a" : "b", psk).value();
    n[i].key = n[i].cfg.Identity().value().public_key;
    n[i].udp = transport::UDP::Listen(0).value();
    n[i].cfg.ListenPort = n[i].udp->LocalPort();
  }
  for (int i = 0; i < 2; i++) {
    const Node& o = n[1 - i];
    n[i].cfg.Peers.push_back(
        config::Peer{.Name = o.cfg.Name,
                     .PubKey = o.key.String(),
                     .Endpoints = {base::StrCat("127.0.0.1:", o.cfg.ListenPort)},
                     .Services = {},
                     .TLSEndpoint = {}});
  }
  for (Node& node : n) {
    node.tun = new QuietIface;
    auto d = Daemon::New(node.cfg, std::unique_ptr<tunif::Iface>(node.tun), std::move(node.udp),
                         Options{}, log);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    node.daemon = std::move(*d);
    node.daemon->SetHooksForTest(Daemon::HooksForTest{
        .task_start =
            [](std::string_view task) {
              packet_task = task == "tun" || task == "udp";
              if (packet_task) packet_tasks++;
            },
        .workers_left = {},
        .link_auth_timeout = {}});
  }
  for (Node& node : n) {
    node.run = std::async(std::launch::async, [&node] { return node.daemon->Run(node.stop.get_token()); });
  }
  const std::array<std::vector<uint8_t>, 2> echo = {
      EchoRequest(n[0].key.OverlayAddr(), n[1].key.OverlayAddr()),
      EchoRequest(n[1].key.OverlayAddr(), n[0].key.OverlayAddr())};
  // One packet from `from` to the other node; false when it did not arrive in time.
  auto cross = [&](int from) {
    QuietIface& to = *n[1 - from].tun;
    const size_t seen = to.WaitWritten(0, 0ms);
    n[from].tun->Put(echo[from]);
    return to.WaitWritten(seen, 5s) > seen;
  };

  // Until the handshake is done packets are dropped. The first packets that cross size the
  // reused buffers (and may start the handshake themselves): their allocations show that the
  // count sees the tasks. Then a few packets each way finish the warm-up.
  armed = true;
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    n[0].tun->Put(echo[0]);
    up = n[1].tun->WaitWritten(0, 100ms) > 0;
  }
  armed = false;
  ASSERT_TRUE(up) << "no packet crossed from a to b";
  EXPECT_EQ(packet_tasks.load(), 4);
  EXPECT_GT(allocations.exchange(0), 0u) << "the first packets allocated nothing on the tasks";
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(cross(0));
    ASSERT_TRUE(cross(1));
  }

  armed = true;
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(cross(0)) << "packet " << i << " a->b";
    ASSERT_TRUE(cross(1)) << "packet " << i << " b->a";
  }
  armed = false;
  EXPECT_EQ(allocations.load(), 0u) << "allocations on the TUN and UDP tasks for 100 packets";
  EXPECT_EQ(n[0].tun->last_size(), kPacket);
  EXPECT_EQ(n[1].tun->last_size(), kPacket);

  for (Node& node : n) {
    node.stop.request_stop();
    EXPECT_TRUE(node.run.get().error().Has(ErrCanceled()));
  }
}

}  // namespace
}  // namespace veln::daemon
