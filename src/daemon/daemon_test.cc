#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/tai64n.h"
#include "discovery/cache.h"
#include "noiseik/handshake.h"
#include "wire/mac.h"
#include "wire/messages.h"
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
  // The packet read last stays in reading_, behind its headroom, until the next read.
  base::Result<std::span<uint8_t>> ReadPacket() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return base::Fail(tunif::kClosed);
    reading_.assign(tunif::kHeadroom, 0);
    reading_.insert(reading_.end(), in_.front().begin(), in_.front().end());
    in_.pop_front();
    return std::span(reading_).subspan(tunif::kHeadroom);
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
  std::vector<uint8_t> reading_;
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

// A handshake initiation from `from` to `to`, with mac1, as it travels in a frame.
std::vector<uint8_t> InitFrame(const Node& from, const Node& to) {
  auto key = from.cfg.PSK().value();
  auto hs = noiseik::NewInitiator(from.cfg.Identity().value().private_key.bytes, key, to.key.bytes);
  EXPECT_TRUE(hs.has_value());
  if (!hs) return {};
  auto msg = hs->WriteInit(base::MakeTai64n(std::chrono::system_clock::now()));
  EXPECT_TRUE(msg.has_value());
  if (!msg) return {};
  std::vector<uint8_t> init = wire::HandshakeInit{.SenderIndex = 7, .Noise = *msg}.Marshal();
  wire::appendMac1(init, wire::deriveMacKey(key));
  return init;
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

// Two befriended nodes a and b on loopback with in-memory devices; a is assembled with opts_a.
struct Pair {
  explicit Pair(const Options& opts_a) {
    const std::string psk = "Q0hBTkdFIE1FIFBMRUFTRSAwMTIzNDU2Nzg5QUJDREU=";
    Node a = MakeNode("a", psk), b = MakeNode("b", psk);
    Befriend(a, b);
    Befriend(b, a);
    key_b = b.key;
    port_b = b.port;
    addr_a = a.key.OverlayAddr();
    addr_b = b.key.OverlayAddr();
    tun_a = new FakeIface;
    tun_b = new FakeIface;
    da = Daemon::New(a.cfg, std::unique_ptr<tunif::Iface>(tun_a), std::move(a.udp), opts_a, log);
    db = Daemon::New(b.cfg, std::unique_ptr<tunif::Iface>(tun_b), std::move(b.udp), Options{},
                     log);
  }
  // The first packet starts the handshake and is dropped; keeps sending until one arrives.
  std::optional<std::vector<uint8_t>> FirstCrossing() {
    std::optional<std::vector<uint8_t>> got;
    for (int i = 0; i < 100 && !got; i++) {
      tun_a->Inject(EchoRequest(addr_a, addr_b));
      got = tun_b->WaitDelivered(100ms);
    }
    return got;
  }

  base::Logger log{[](std::string_view) {}};
  identity::PublicKey key_b;
  uint16_t port_b = 0;
  base::IPAddr addr_a, addr_b;
  FakeIface* tun_a;  // owned by da
  FakeIface* tun_b;  // owned by db
  base::Result<std::unique_ptr<Daemon>> da, db;
};

TEST(DaemonTest, TwoNodesCarryPacketsAndSaveTheirCache) {
  veln::testing::TempDir dir("veln-daemon");
  Options opts_a;
  opts_a.state_path = dir.Sub("a.state");
  Pair p(opts_a);
  ASSERT_TRUE(p.da.has_value()) << p.da.error().text();
  ASSERT_TRUE(p.db.has_value()) << p.db.error().text();
  Running ra(**p.da), rb(**p.db);

  std::optional<std::vector<uint8_t>> got = p.FirstCrossing();
  ASSERT_TRUE(got.has_value()) << "no packet crossed from a to b";
  EXPECT_EQ(*got, EchoRequest(p.addr_a, p.addr_b));
  p.tun_b->Inject(EchoRequest(p.addr_b, p.addr_a));
  got = p.tun_a->WaitDelivered(5s);
  ASSERT_TRUE(got.has_value()) << "no packet crossed from b to a";

  status::Status st = (*p.da)->manager().Status();
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(st.peers[0].state, "up");

  EXPECT_TRUE(ra.Stop().error().Has(ErrCanceled()));
  EXPECT_TRUE(rb.Stop().error().Has(ErrCanceled()));
  EXPECT_TRUE(p.tun_a->closed());
  // a confirmed b's endpoint, and shutdown wrote it to the cache.
  auto cache = discovery::LoadCache(dir.Sub("a.state"));
  ASSERT_TRUE(cache.has_value()) << cache.error().text();
  ASSERT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->begin()->first, p.key_b);
  EXPECT_EQ(cache->begin()->second.String(), base::StrCat("127.0.0.1:", p.port_b));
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

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// What the test hooks saw: the tasks that started, and which counted tasks shutdown found running
// each time it looked. One task is held at its start until shutdown finds it the only one left,
// or finds none at all, or Run returns: the last two mean the held task was not counted.
class TaskWatch {
 public:
  Daemon::HooksForTest Hooks(std::string held_task) {
    Daemon::HooksForTest h;
    h.task_start = [this, held_task](std::string_view task) {
      std::unique_lock lock(mu_);
      started_.emplace_back(task);
      cv_.notify_all();
      if (task != held_task) return;
      held_ = true;
      cv_.wait(lock, [&] { return only_held_left_ || zero_seen_ || run_returned_; });
      zero_while_held_ = zero_seen_;
      returned_while_held_ = run_returned_;
      held_ = false;
    };
    h.workers_left = [this, held_task](const std::multiset<std::string_view>& running) {
      std::lock_guard lock(mu_);
      if (running.size() == 1 && *running.begin() == held_task) only_held_left_ = true;
      if (running.empty()) zero_seen_ = true;
      cv_.notify_all();
    };
    return h;
  }
  void RunReturned() {
    std::lock_guard lock(mu_);
    run_returned_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(std::string_view task) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::find(started_.begin(), started_.end(), task) != started_.end();
    });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  // Whether shutdown counted the held task: it never found zero tasks running, and Run did not
  // return, while the task was held.
  bool HeldTaskWasCounted() {
    std::lock_guard lock(mu_);
    return !zero_while_held_ && !returned_while_held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  bool held_ = false;
  bool only_held_left_ = false;
  bool zero_seen_ = false;
  bool run_returned_ = false;
  bool zero_while_held_ = false;
  bool returned_while_held_ = false;
};

TEST(DaemonTest, ShutdownWaitsForAnAcceptedLinkWhoseTaskHasNotRunYet) {
  base::Logger log([](std::string_view) {});
  const std::string psk = "Q0hBTkdFIE1FIFBMRUFTRSAwMTIzNDU2Nzg5QUJDREU=";
  Node a = MakeNode("a", psk), b = MakeNode("b", psk);
  Befriend(a, b);
  a.cfg.Relay = true;
  a.cfg.TLSListen = "127.0.0.1:0";
  auto d = Daemon::New(a.cfg, std::make_unique<FakeIface>(), std::move(a.udp), Options{}, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  TaskWatch watch;
  (*d)->SetHooksForTest(watch.Hooks("link"));
  std::stop_source stop;
  std::thread run([&] {
    (void)(*d)->Run(stop.get_token());
    watch.RunReturned();
  });
  ASSERT_TRUE(watch.WaitStarted("accept"));
  // A member's link: once it has authenticated, it gets a reader task, which is held before it
  // runs a single line of its own; the stop comes meanwhile.
  auto c = transport::Dial((*d)->TLSAddr().String(), 5s);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_TRUE((*c)->Send(InitFrame(b, a)).has_value());
  ASSERT_TRUE(watch.WaitHeld());
  stop.request_stop();
  run.join();
  EXPECT_TRUE(watch.HeldTaskWasCounted()) << "shutdown finished while an accepted link's task "
                                             "had yet to start";
}

TEST(DaemonTest, RunThatCannotOpenAListenerWaitsForTheServersItStarted) {
  veln::testing::TempDir dir("veln-daemon");
  base::Logger log([](std::string_view) {});
  // The DNS port is taken, so Run fails after it started the control server's task.
  int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin = Loopback(0);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  Node a = MakeNode("a", "");
  Options opts;
  opts.control_path = dir.Sub("ctl.sock");
  opts.dns_addr = base::StrCat("127.0.0.1:", ntohs(sin.sin_port));
  auto d = Daemon::New(a.cfg, std::make_unique<FakeIface>(), std::move(a.udp), opts, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  TaskWatch watch;
  (*d)->SetHooksForTest(watch.Hooks("control"));
  std::stop_source stop;
  base::Status st = (*d)->Run(stop.get_token());
  watch.RunReturned();
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Has(ErrCanceled()));
  EXPECT_TRUE(watch.HeldTaskWasCounted()) << "Run returned while the control server's task ran";
  close(busy);
}

// A relay node that listens for stream links on a loopback port, running until the object ends.
class LinkServer {
 public:
  explicit LinkServer(Node& n, Daemon::HooksForTest hooks = {}) {
    n.cfg.Relay = true;
    n.cfg.TLSListen = "127.0.0.1:0";
    auto d = Daemon::New(n.cfg, std::make_unique<FakeIface>(), std::move(n.udp), Options{}, log_);
    EXPECT_TRUE(d.has_value()) << d.error().text();
    d_ = std::move(*d);
    auto task_start = std::move(hooks.task_start);
    hooks.task_start = [this, task_start](std::string_view task) {
      if (task == "accept") listening_.count_down();
      if (task_start) task_start(task);
    };
    d_->SetHooksForTest(std::move(hooks));
    run_ = std::make_unique<Running>(*d_);
    listening_.wait();
    addr_ = d_->TLSAddr().String();
  }
  ~LinkServer() { (void)run_->Stop(); }
  const std::string& addr() const { return addr_; }
  base::AddrPort addr_port() const { return *base::AddrPort::Parse(addr_); }

  // Waits up to 10 s for a log line that contains `text`.
  bool WaitLog(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
    cv_.notify_all();
  }};
  std::latch listening_{1};
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<Running> run_;
  std::string addr_;
};

// Reads from a dialed link until it ends or `limit` passes: true when the server closed it.
bool ClosedByServer(transport::Conn& c, std::chrono::seconds limit) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  for (;;) {
    auto f = c.ReadFrame();
    if (!f) return !f.error().Has(transport::kTimeout);
  }
}

// The process runs out of descriptors while a client waits to be accepted: the accept loop
// backs off and carries on once descriptors are free again.
TEST(DaemonTest, AcceptLoopSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // While the limit is tight, the sanitizer's runtime cannot open the pipe it checks memory
  // with, and reports the daemon's other threads' virtual calls as calls on invalid objects.
  GTEST_SKIP() << "the address sanitizer's runtime needs descriptors of its own";
#endif
  Node a = MakeNode("a", "");
  LinkServer server(a);
  const base::AddrPort at = server.addr_port();
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in sin = Loopback(at.port());
  const int rc = connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  const bool failed_accept = rc == 0 && server.WaitLog("WARN tls accept failed; retrying");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(failed_accept) << "accept never failed";
  auto c = transport::Dial(server.addr(), 5s);
  EXPECT_TRUE(c.has_value()) << "no link accepted after the failure: " << c.error().text();
  close(client);
}

// One address holds at most kMaxLinksPerSource links: a further unauthenticated one takes the
// place of its oldest, which the server closes.
TEST(DaemonTest, AcceptedLinksPerSourceAddressAreCapped) {
  Node a = MakeNode("a", "");
  LinkServer server(a);
  std::vector<std::unique_ptr<transport::Conn>> links;
  for (int i = 0; i < kMaxLinksPerSource; i++) {
    auto c = transport::Dial(server.addr(), 5s);
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error().text();
    links.push_back(std::move(*c));
  }
  auto extra = transport::Dial(server.addr(), 5s);
  ASSERT_TRUE(extra.has_value()) << extra.error().text();
  EXPECT_TRUE(ClosedByServer(*links.front(), 10s)) << "the oldest link was kept";
  for (size_t i = 1; i < links.size(); i++) {
    EXPECT_FALSE(ClosedByServer(*links[i], 0s)) << "link " << i << " was closed";
  }
}

TEST(DaemonTest, AcceptedLinkThatCarriesNothingAuthenticIsClosed) {
  const std::string psk = "Q0hBTkdFIE1FIFBMRUFTRSAwMTIzNDU2Nzg5QUJDREU=";
  Node a = MakeNode("a", psk), b = MakeNode("b", psk);
  Befriend(a, b);
  Daemon::HooksForTest hooks;
  hooks.link_auth_timeout = 300ms;
  LinkServer server(a, hooks);

  // Junk: well-framed data messages for a session that does not exist, several per timeout.
  auto junk = transport::Dial(server.addr(), 5s);
  ASSERT_TRUE(junk.has_value()) << junk.error().text();
  std::atomic<bool> done = false;
  std::thread sender([&] {
    std::vector<uint8_t> frame(32, 0);
    frame[0] = 4;
    while (!done && (*junk)->Send(frame).has_value()) std::this_thread::sleep_for(20ms);
  });
  EXPECT_TRUE(ClosedByServer(**junk, 10s)) << "a link carrying only junk was kept";
  done = true;
  sender.join();

  // Silence: a connection that never even starts its TLS handshake.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = Loopback(server.addr_port().port());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "a silent connection was kept";
  close(silent);

  // A configured peer's handshake initiation: the link carries the answer and stays open
  // past the timeout.
  auto good = transport::Dial(server.addr(), 5s);
  ASSERT_TRUE(good.has_value()) << good.error().text();
  ASSERT_TRUE((*good)->Send(InitFrame(b, a)).has_value());
  auto resp = (*good)->ReadFrame();
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ((*resp)[0], 2) << "not a handshake response";
  EXPECT_FALSE(ClosedByServer(**good, 2s)) << "an authenticated link was closed";
}

// An outsider's TLS connection from a chosen loopback address: TCP, the TLS handshake, then
// nothing, for it has no network key.
class OutsiderConn {
 public:
  // Null when the server refused or closed the connection on the way.
  static std::unique_ptr<OutsiderConn> Open(SSL_CTX* ctx, const std::string& from, uint16_t port) {
    auto c = std::unique_ptr<OutsiderConn>(new OutsiderConn(socket(AF_INET, SOCK_STREAM, 0)));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in to = Loopback(port);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (bind(c->fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(c->fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return nullptr;
    }
    c->ssl_ = SSL_new(ctx);
    SSL_set_fd(c->ssl_, c->fd_);
    if (SSL_connect(c->ssl_) != 1) return nullptr;
    return c;
  }
  ~OutsiderConn() {
    SSL_free(ssl_);
    close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit OutsiderConn(int fd) : fd_(fd) {}
  int fd_;
  SSL* ssl_ = nullptr;
};

#if defined(__linux__)
int ThreadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}
#endif

// An outsider without the network key opens links from 16 addresses, 8 from each, and opens a
// new one for every one the server closes. The links it holds cost the server no thread each, and
// a member's link, opened in the middle of it, comes up within 15 s and stays.
TEST(DaemonTest, AnOutsiderHoldingLinksFromSixteenAddressesLocksNoMemberOut) {
  const std::string psk = "Q0hBTkdFIE1FIFBMRUFTRSAwMTIzNDU2Nzg5QUJDREU=";
  Node a = MakeNode("a", psk), b = MakeNode("b", psk);
  Befriend(a, b);
  Daemon::HooksForTest hooks;
  hooks.link_auth_timeout = 2s;  // the outsider's links expire too, and come back
  LinkServer server(a, hooks);
  const uint16_t port = server.addr_port().port();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  ASSERT_TRUE(ctx);
  auto source = [](int i) { return base::StrCat("127.0.0.", 2 + i / kMaxLinksPerSource); };

#if defined(__linux__)
  // As many links as may wait to authenticate, held quietly: no thread of the server's is theirs.
  {
    const int before = ThreadCount();
    std::vector<std::unique_ptr<OutsiderConn>> held;
    for (int i = 0; i < kMaxPendingLinks; i++) {
      held.push_back(OutsiderConn::Open(ctx.get(), source(i), port));
      ASSERT_TRUE(held.back()) << "outsider link " << i << " was refused";
    }
    EXPECT_LT(ThreadCount() - before, 4) << "threads for links that never authenticated";
  }
#endif

  std::atomic<bool> done = false;
  std::atomic<int> opened = 0;
  std::thread outsider([&] {
    std::vector<std::unique_ptr<OutsiderConn>> conns(16 * kMaxLinksPerSource);
    std::vector<pollfd> fds;
    while (!done) {
      for (size_t i = 0; i < conns.size() && !done; i++) {
        if (conns[i]) continue;
        conns[i] = OutsiderConn::Open(ctx.get(), source(static_cast<int>(i)), port);
        opened++;
      }
      // Waits for the server to close some of them (the far end turns readable).
      fds.clear();
      for (const auto& c : conns) fds.push_back(pollfd{c ? c->fd() : -1, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < conns.size(); i++) {
        if (fds[i].revents != 0) conns[i].reset();
      }
    }
  });
  while (opened < 2 * 16 * kMaxLinksPerSource) std::this_thread::yield();

  const auto start = std::chrono::steady_clock::now();
  auto member = transport::Dial(server.addr(), 15s);
  ASSERT_TRUE(member.has_value()) << member.error().text();
  ASSERT_TRUE((*member)->Send(InitFrame(b, a)).has_value());
  (void)(*member)->SetReadDeadline(start + 15s);
  auto resp = (*member)->ReadFrame();
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ((*resp)[0], 2) << "not a handshake response";
  EXPECT_FALSE(ClosedByServer(**member, 3s)) << "the member's link was closed";
  done = true;
  outsider.join();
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

// A unix datagram socket standing in for the service manager's notification socket, named by
// NOTIFY_SOCKET while it lives.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    path.copy(sun.sun_path, sizeof sun.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next notification, or "" when none came within 10 s.
  std::string Next() {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(DaemonTest, ServiceManagerHearsReadyReloadingReadyStopping) {
  veln::testing::TempDir dir("veln-daemon");
  NotifySocket notify(dir.Sub("notify"));
  ASSERT_TRUE(notify.bound());
  base::Logger log([](std::string_view) {});
  Node a = MakeNode("a", "");
  // Without a configuration path the reload fails, and still ends with READY=1.
  auto d = Daemon::New(a.cfg, std::make_unique<FakeIface>(), std::move(a.udp), Options{}, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  // A reload before Run (a hang-up during the start) must not report the daemon ready.
  EXPECT_FALSE((*d)->Reload().has_value());
  Running r(**d);
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  EXPECT_FALSE((*d)->Reload().has_value());
  const std::string reloading = notify.Next();
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  EXPECT_NE(reloading.find("\nSTATUS=reloading the configuration"), std::string::npos);
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=reload: no config path (daemon started without one)");
  EXPECT_TRUE(r.Stop().error().Has(ErrCanceled()));
  EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=shutting down");
}

// GET /metrics from the endpoint at `at`; the whole reply.
std::string Scrape(const base::AddrPort& at) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = Loopback(at.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// The value of the sample line that starts with `series` and a blank; -1 when there is none.
double SampleValue(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(DaemonTest, MetricsEndpointFollowsTheTraffic) {
  Options opts_a;
  opts_a.metrics_addr = base::AddrPort(base::IPAddr::Parse("127.0.0.1").value(), 0);
  Pair p(opts_a);
  ASSERT_TRUE(p.da.has_value()) << p.da.error().text();
  ASSERT_TRUE(p.db.has_value()) << p.db.error().text();
  EXPECT_FALSE((*p.db)->MetricsAddr().IsValid());
  Running ra(**p.da), rb(**p.db);

  ASSERT_TRUE(p.FirstCrossing().has_value()) << "no packet crossed from a to b";
  // Run has opened the endpoint by the time packets flow.
  const base::AddrPort at = (*p.da)->MetricsAddr();
  ASSERT_NE(at.port(), 0);
  const std::string first = Scrape(at);
  ASSERT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_EQ(SampleValue(first, "veln_peer_state{peer=\"b\",state=\"up\"}"), 1);
  EXPECT_EQ(SampleValue(first, "veln_peer_path{peer=\"b\",path=\"direct\"}"), 1);
  const double sent = SampleValue(first, "veln_peer_tx_packets_total{peer=\"b\"}");
  EXPECT_GE(sent, 1);

  for (int i = 0; i < 3; i++) {
    p.tun_a->Inject(EchoRequest(p.addr_a, p.addr_b));
    ASSERT_TRUE(p.tun_b->WaitDelivered(5s).has_value());
  }
  // At least those three; one more of the first round may have been counted only since.
  EXPECT_GE(SampleValue(Scrape(at), "veln_peer_tx_packets_total{peer=\"b\"}"), sent + 3);
  EXPECT_TRUE(ra.Stop().error().Has(ErrCanceled()));
  EXPECT_TRUE(rb.Stop().error().Has(ErrCanceled()));
}

TEST(DaemonTest, BusyMetricsPortFailsRunAndClosesWhatItOpened) {
  veln::testing::TempDir dir("veln-daemon");
  base::Logger log([](std::string_view) {});
  // Something else holds the port.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = Loopback(0);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t len = sizeof sin;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&sin), &len);

  Node a = MakeNode("a", "");
  auto* tun = new FakeIface;
  transport::UDP* udp = a.udp.get();
  Options opts;
  opts.control_path = dir.Sub("ctl.sock");
  opts.metrics_addr = base::AddrPort(base::IPAddr::Parse("127.0.0.1").value(), ntohs(sin.sin_port));
  auto d = Daemon::New(a.cfg, std::unique_ptr<tunif::Iface>(tun), std::move(a.udp), opts, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  std::stop_source stop;
  base::Status st = (*d)->Run(stop.get_token());
  ::close(other);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("metrics: listen 127.0.0.1:", 0), 0u) << st.error().text();
  EXPECT_TRUE(tun->closed());
  EXPECT_EQ(udp->LocalPort(), 0) << "UDP socket still open";
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("ctl.sock"))) << "control server still open";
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
