#include "daemon/daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/cache.h"
#include "peer/ipv6.h"
#include "testing/temp_dir.h"

namespace veln::daemon {
namespace {

using namespace std::chrono_literals;

// An in-memory TUN device: the test injects packets for the daemon to read and collects the
// packets the daemon delivers.
class FakeIface : public tunif::Iface {
 public:
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Result<std::vector<uint8_t>> ReadPacket() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return base::Fail(tunif::kClosed);
    std::vector<uint8_t> p = std::move(in_.front());
    in_.pop_front();
    return p;
  }
  base::Status WritePacket(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {};
  }
  const std::string& Name() const override { return name_; }
  int MTU() const override { return tunif::kMTU; }

  void Inject(std::vector<uint8_t> p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits up to `limit` for a delivered packet.
  std::optional<std::vector<uint8_t>> WaitDelivered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !out_.empty(); })) return std::nullopt;
    std::vector<uint8_t> p = std::move(out_.front());
    out_.pop_front();
    return p;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::deque<std::vector<uint8_t>> out_;
  bool closed_ = false;
  std::string name_ = "fake0";
};

// An ICMPv6 echo request from src to dst.
std::vector<uint8_t> EchoRequest(const base::IPAddr& src, const base::IPAddr& dst) {
  std::vector<uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;    // payload length
  p[6] = 58;   // ICMPv6
  p[7] = 64;   // hop limit
  auto s = src.As16(), d = dst.As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p[40] = 128;  // echo request
  p[44] = 0x12;
  p[45] = 0x34;
  uint16_t sum = peer::icmpv6Checksum(p);
  p[42] = static_cast<uint8_t>(sum >> 8);
  p[43] = static_cast<uint8_t>(sum);
  return p;
}

struct Node {
  config::Config cfg;
  identity::PublicKey key;
  std::unique_ptr<transport::UDP> udp;
  uint16_t port = 0;
};

Node MakeNode(const std::string& name, const std::string& psk) {
  Node n;
  n.cfg = config::Generate(name, psk).value();
  n.key = n.cfg.Identity().value().public_key;
  n.udp = transport::UDP::Listen(0).value();
  n.port = n.udp->LocalPort();
  n.cfg.ListenPort = n.port;
  return n;
}

void Befriend(Node& a, const Node& b) {
  a.cfg.Peers.push_back(config::Peer{.Name = b.cfg.Name,
                                     .PubKey = b.key.String(),
                                     .Endpoints = {base::StrCat("127.0.0.1:", b.port)},
                                     .Services = {},
                                     .TLSEndpoint = {}});
}

// Runs a daemon on a thread of its own until Stop.
class Running {
 public:
  explicit Running(Daemon& d) : result_(std::async(std::launch::async, [&d, this] {
                                  return d.Run(stop_.get_token());
                                })) {}
  base::Status Stop() {
    stop_.request_stop();
    return result_.get();
  }

 private:
  std::stop_source stop_;
  std::future<base::Status> result_;
};

TEST(DaemonTest, TwoNodesCarryPacketsAndSaveTheirCache) {
  veln::testing::TempDir dir("veln-daemon");
  base::Logger log([](std::string_view) {});
  const std::string psk = "Q0hBTkdFIE1FIFBMRUFTRSAwMTIzNDU2Nzg5QUJDREU=";
  Node a = MakeNode("a", psk), b = MakeNode("b", psk);
  Befriend(a, b);
  Befriend(b, a);
  auto* tun_a = new FakeIface;
  auto* tun_b = new FakeIface;
  const base::IPAddr addr_a = a.key.OverlayAddr(), addr_b = b.key.OverlayAddr();

  Options opts_a;
  opts_a.state_path = dir.Sub("a.state");
  auto da = Daemon::New(a.cfg, std::unique_ptr<tunif::Iface>(tun_a), std::move(a.udp), opts_a,
                        log);
  ASSERT_TRUE(da.has_value()) << da.error().text();
  auto db = Daemon::New(b.cfg, std::unique_ptr<tunif::Iface>(tun_b), std::move(b.udp), Options{},
                        log);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  Running ra(**da), rb(**db);

  // The first packet starts the handshake and is dropped; keep sending until one arrives.
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 100 && !got; i++) {
    tun_a->Inject(EchoRequest(addr_a, addr_b));
    got = tun_b->WaitDelivered(100ms);
  }
  ASSERT_TRUE(got.has_value()) << "no packet crossed from a to b";
  EXPECT_EQ(*got, EchoRequest(addr_a, addr_b));
  tun_b->Inject(EchoRequest(addr_b, addr_a));
  got = tun_a->WaitDelivered(5s);
  ASSERT_TRUE(got.has_value()) << "no packet crossed from b to a";

  status::Status st = (*da)->manager().Status();
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(st.peers[0].state, "up");

  EXPECT_TRUE(ra.Stop().error().Has(ErrCanceled()));
  EXPECT_TRUE(rb.Stop().error().Has(ErrCanceled()));
  EXPECT_TRUE(tun_a->closed());
  // a confirmed b's endpoint, and shutdown wrote it to the cache.
  auto cache = discovery::LoadCache(dir.Sub("a.state"));
  ASSERT_TRUE(cache.has_value()) << cache.error().text();
  ASSERT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->begin()->first, b.key);
  EXPECT_EQ(cache->begin()->second.String(), base::StrCat("127.0.0.1:", b.port));
}

TEST(DaemonTest, BusyControlPathFailsRunAndClosesSocketAndDevice) {
  veln::testing::TempDir dir("veln-daemon");
  base::Logger log([](std::string_view) {});
  Node a = MakeNode("a", "");
  // A regular file where the socket should go: the server leaves it alone and bind fails.
  std::ofstream(dir.Sub("ctl.sock")) << "not a socket";
  auto* tun = new FakeIface;
  transport::UDP* udp = a.udp.get();
  Options opts;
  opts.control_path = dir.Sub("ctl.sock");
  auto d = Daemon::New(a.cfg, std::unique_ptr<tunif::Iface>(tun), std::move(a.udp), opts, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  std::stop_source stop;
  base::Status st = (*d)->Run(stop.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Has(ErrCanceled()));
  EXPECT_TRUE(tun->closed());
  EXPECT_EQ(udp->LocalPort(), 0) << "UDP socket still open";
}

TEST(DaemonTest, UnreadableCacheStartsEmptyWithAWarning) {
  veln::testing::TempDir dir("veln-daemon");
  std::vector<std::string> lines;
  base::Logger log([&](std::string_view l) { lines.emplace_back(l); });
  std::ofstream(dir.Sub("bad.state")) << "{not json";
  Node a = MakeNode("a", "");
  Options opts;
  opts.state_path = dir.Sub("bad.state");
  auto d = Daemon::New(a.cfg, std::make_unique<FakeIface>(), std::move(a.udp), opts, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN could not load endpoint cache; starting empty path="),
            std::string::npos)
      << lines[0];
}

TEST(DaemonTest, BadRelayRateIsNamed) {
  base::Logger log([](std::string_view) {});
  Node a = MakeNode("a", "");
  a.cfg.RelayRate = "10K";
  auto d = Daemon::New(a.cfg, std::make_unique<FakeIface>(), std::move(a.udp), Options{}, log);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "relay_rate: invalid byte rate \"10K\"");
}

TEST(DaemonTest, BuildNodesLowerCasesNamesAndCopiesServices) {
  config::Config cfg = config::Generate("Alpha", "").value();
  cfg.Services = {{"web", "tcp", 80}};
  config::Config other = config::Generate("x", "").value();
  identity::PublicKey other_key = other.Identity().value().public_key;
  cfg.Peers.push_back(config::Peer{.Name = "BeTa",
                                   .PubKey = other_key.String(),
                                   .Endpoints = {},
                                   .Services = {{"dns", "udp", 53}},
                                   .TLSEndpoint = {}});
  identity::PublicKey self = cfg.Identity().value().public_key;
  auto nodes = buildNodes(cfg, self);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(nodes->at("alpha").overlay, self.OverlayAddr());
  EXPECT_EQ(nodes->at("alpha").services, (std::vector<dns::Service>{{"web", "tcp", 80}}));
  EXPECT_EQ(nodes->at("beta").overlay, other_key.OverlayAddr());
  EXPECT_EQ(nodes->at("beta").services, (std::vector<dns::Service>{{"dns", "udp", 53}}));

  cfg.Peers[0].PubKey = "short";
  EXPECT_FALSE(buildNodes(cfg, self).has_value());
}

}  // namespace
}  // namespace veln::daemon
