#include "transport/udp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/sockaddr.h"

namespace veln::transport {
namespace {

using ::testing::IsEmpty;

struct Datagram {
  std::vector<uint8_t> bytes;
  base::AddrPort from;
};

// Collects what a ReadLoop hands up, for a test thread to wait on.
class Inbox {
 public:
  UDP::Handler Handler() {
    return [this](std::span<const uint8_t> packet, const base::AddrPort& from) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({std::vector<uint8_t>(packet.begin(), packet.end()), from});
      cv_.notify_all();
    };
  }
  // For ReadLoop's `drained`: notes how many datagrams the handler had seen at each call.
  std::function<void()> Drained() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      drains_.push_back(got_.size());
      cv_.notify_all();
    };
  }
  // Waits (generously, the machine may be loaded) until n datagrams have arrived.
  std::vector<Datagram> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return got_;
  }
  // Waits until `drained` has been called after the n-th datagram; returns the notes so far.
  std::vector<size_t> WaitForDrain(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20),
                 [&] { return !drains_.empty() && drains_.back() >= n; });
    return drains_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
  std::vector<size_t> drains_;
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

base::AddrPort Loopback(std::string_view ip, uint16_t port) {
  return base::AddrPort(*base::IPAddr::Parse(ip), port);
}

// A listening socket with its read loop on a thread of its own.
struct Running {
  explicit Running(base::Logger* log = nullptr) {
    auto u = UDP::Listen(0);
    EXPECT_TRUE(u.has_value()) << u.error().text();
    udp = std::move(*u);
    loop = std::thread([this, log] { udp->ReadLoop(inbox.Handler(), log, inbox.Drained()); });
  }
  ~Running() {
    if (loop.joinable()) {
      (void)udp->Close();
      loop.join();
    }
  }
  std::unique_ptr<UDP> udp;
  Inbox inbox;
  std::thread loop;
};

// `len` bytes that differ with `tag` and with the position, so a datagram cut or joined at the
// wrong place, or swapped with another, shows.
std::vector<uint8_t> Pattern(size_t len, int tag) {
  std::vector<uint8_t> b(len);
  for (size_t k = 0; k < len; k++) b[k] = static_cast<uint8_t>(tag * 37 + k * 11 + k / 251);
  return b;
}

// Where a test's datagrams arrive: read with plain recvfrom, or through a UDP's ReadLoop.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual uint16_t Port() = 0;
  // Waits (generously) for n datagrams; returns those that came.
  virtual std::vector<Datagram> Collect(size_t n) = 0;
};

// A dual-stack socket without UDP GRO, read with recvfrom: the kernel splits every GSO message
// into its datagrams before they reach the queue.
class PlainReceiver : public Receiver {
 public:
  PlainReceiver() {
    fd_ = NewSocket(AF_INET6, SOCK_DGRAM);
    EXPECT_GE(fd_, 0);
    const int off = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The whole batch waits in the queue until the test reads it.
    const int size = 8 << 20;
    bool sized = false;
#ifdef SO_RCVBUFFORCE
    sized = setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
#endif
    if (!sized) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval timeout{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }
  ~PlainReceiver() override { close(fd_); }
  uint16_t Port() override {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len).port();
  }
  std::vector<Datagram> Collect(size_t n) override {
    std::vector<uint8_t> buf(65536);
    while (got_.size() < n) {
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      ssize_t r = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (r < 0) break;
      got_.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + r),
                      FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len)});
    }
    return got_;
  }

 private:
  int fd_;
  std::vector<Datagram> got_;
};

// A UDP with its ReadLoop running. Collect also checks `drained`: called after every receive
// call, each time after the handler has seen at least one more datagram, and last after all.
class LoopReceiver : public Receiver {
 public:
  uint16_t Port() override { return rx_.udp->LocalPort(); }
  std::vector<Datagram> Collect(size_t n) override {
    std::vector<Datagram> got = rx_.inbox.WaitFor(n);
    std::vector<size_t> drains = rx_.inbox.WaitForDrain(n);
    EXPECT_FALSE(drains.empty());
    for (size_t i = 0; i < drains.size(); i++) {
      EXPECT_GT(drains[i], i == 0 ? 0 : drains[i - 1]) << "drained twice without a datagram";
    }
    if (!drains.empty()) {
      EXPECT_EQ(drains.back(), got.size());
    }
    return got;
  }

 private:
  Running rx_;
};

TEST(UDPTest, DeliversIPv4AndIPv6SendersWithTheirPlainAddresses) {
  Running rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value()) << tx.error().text();
  const uint16_t port = rx.udp->LocalPort();
  const uint16_t tx_port = (*tx)->LocalPort();
  ASSERT_NE(port, 0);
  ASSERT_NE(tx_port, 0);

  ASSERT_TRUE((*tx)->Send(Bytes("over v4"), Loopback("127.0.0.1", port)).has_value());
  std::vector<Datagram> got = rx.inbox.WaitFor(1);
  ASSERT_TRUE((*tx)->Send(Bytes("over v6"), Loopback("::1", port)).has_value());
  got = rx.inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);

  EXPECT_EQ(got[0].bytes, Bytes("over v4"));
  EXPECT_TRUE(got[0].from.addr().Is4()) << got[0].from.String();  // not ::ffff:127.0.0.1
  EXPECT_EQ(got[0].from, Loopback("127.0.0.1", tx_port));
  EXPECT_EQ(got[1].bytes, Bytes("over v6"));
  EXPECT_EQ(got[1].from, Loopback("::1", tx_port));
}

TEST(UDPTest, SendRefusesTheZeroDestinationAndSendsNothing) {
  Running rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value());
  for (const base::AddrPort& to : {base::AddrPort(), base::AddrPort(base::IPAddr(), 7000)}) {
    base::Status st = (*tx)->Send(Bytes("lost"), to);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "transport: invalid destination");
  }
  // Datagrams on loopback keep their order: if the refused ones had gone out, they would come
  // first.
  ASSERT_TRUE((*tx)->Send(Bytes("marker"), Loopback("127.0.0.1", rx.udp->LocalPort())));
  std::vector<Datagram> got = rx.inbox.WaitFor(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].bytes, Bytes("marker"));
}

TEST(UDPTest, HandlerSeesEachDatagramWholeAtItsOwnLength) {
  Running rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value());
  const base::AddrPort to = Loopback("127.0.0.1", rx.udp->LocalPort());
  // The handler is handed views of one reused receive buffer (the test's handler copies them):
  // a long datagram, then shorter ones, each must be seen whole and at its own length.
  const std::vector<std::vector<uint8_t>> sent = {
      std::vector<uint8_t>(1400, 0xaa), Bytes("second"), Bytes("3"),
      std::vector<uint8_t>(65507, 0x5c)};  // the largest IPv4 UDP payload
  for (const auto& d : sent) ASSERT_TRUE((*tx)->Send(d, to).has_value());
  std::vector<Datagram> got = rx.inbox.WaitFor(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, sent[i]);
  }
}

// Datagrams written into a batch in place leave like copied ones, in order; one taken back
// never leaves. The second round reuses the batch's storage.
TEST(UDPTest, BatchTakesDatagramsWrittenInPlaceAndGivesBackTheLast) {
  Running rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value());
  const base::AddrPort to = Loopback("127.0.0.1", rx.udp->LocalPort());
  UDP::Batch batch;
  for (int round = 0; round < 2; round++) {
    std::span<uint8_t> first = batch.Append(5, to);
    std::memcpy(first.data(), "first", 5);
    std::span<uint8_t> dropped = batch.Append(3000, to);
    std::fill(dropped.begin(), dropped.end(), uint8_t{0x77});
    batch.DropLast();
    batch.Add(Bytes("third"), to);
    std::span<uint8_t> last = batch.Append(4, to);
    std::memcpy(last.data(), "last", 4);
    EXPECT_EQ(batch.size(), 3u);
    ASSERT_TRUE((*tx)->SendBatch(batch).has_value());
    EXPECT_TRUE(batch.empty());
  }
  std::vector<Datagram> got = rx.inbox.WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); i += 3) {
    EXPECT_EQ(got[i].bytes, Bytes("first"));
    EXPECT_EQ(got[i + 1].bytes, Bytes("third"));
    EXPECT_EQ(got[i + 2].bytes, Bytes("last"));
  }
}

TEST(UDPTest, QueuedBurstFromTwoSendersArrivesWholeInOrder) {
  // The datagrams are queued before the loop starts, so one receive call finds many of them:
  // each must come up once, in order, with its own length and sender.
  auto rx = UDP::Listen(0);
  auto tx4 = UDP::Listen(0);
  auto tx6 = UDP::Listen(0);
  ASSERT_TRUE(rx.has_value() && tx4.has_value() && tx6.has_value());
  const uint16_t port = (*rx)->LocalPort();
  constexpr int kCount = 100;  // more than one batch
  for (int i = 0; i < kCount; i++) {
    UDP& tx = i % 2 == 0 ? **tx4 : **tx6;
    const base::AddrPort to = Loopback(i % 2 == 0 ? "127.0.0.1" : "::1", port);
    ASSERT_TRUE(tx.Send(std::vector<uint8_t>(1 + i * 13, static_cast<uint8_t>(i)), to));
  }
  Inbox inbox;
  std::thread loop([&] { (*rx)->ReadLoop(inbox.Handler()); });
  std::vector<Datagram> got = inbox.WaitFor(kCount);
  (void)(*rx)->Close();
  loop.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, std::vector<uint8_t>(1 + i * 13, static_cast<uint8_t>(i)));
    const UDP& tx = i % 2 == 0 ? **tx4 : **tx6;
    EXPECT_EQ(got[i].from, Loopback(i % 2 == 0 ? "127.0.0.1" : "::1", tx.LocalPort()));
  }
}

TEST(UDPTest, CloseEndsTheReadLoopSilently) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::Logger log([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(line);
  });
  log.SetLevel(base::Level::kDebug);

  auto udp = UDP::Listen(0);
  ASSERT_TRUE(udp.has_value());
  Inbox inbox;
  std::thread loop([&] { (*udp)->ReadLoop(inbox.Handler(), &log); });
  // Give the loop time to block in its receive; the close must wake it either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*udp)->Close().has_value());
  loop.join();
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_THAT(inbox.WaitFor(0), IsEmpty());

  base::Status again = (*udp)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "transport: udp socket already closed");
  base::Status send = (*udp)->Send(Bytes("x"), Loopback("127.0.0.1", 9));
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().text(), "sendto: bad file descriptor");
  UDP::Batch batch;
  batch.Add(Bytes("x"), Loopback("127.0.0.1", 9));
  base::Status batch_send = (*udp)->SendBatch(batch);
  ASSERT_FALSE(batch_send.has_value());
  EXPECT_EQ(batch_send.error().sys_errno(), EBADF) << batch_send.error().text();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ((*udp)->LocalPort(), 0);

  // A loop started after Close returns at once.
  (*udp)->ReadLoop(inbox.Handler(), &log);
}

TEST(UDPTest, SendBatchDeliversEveryDatagramWholeAndInOrder) {
  // Runs of equal datagrams with shorter tails, longer datagrams ending a run, an empty datagram,
  // datagrams too large to share a message, a run beyond one message's byte limit, and
  // destinations that change from one datagram to the next.
  struct Item {
    size_t len;
    int dest;  // 0: the first receiver over IPv4, 1: the second over IPv6
  };
  std::vector<Item> plan;
  auto add = [&](int times, size_t len, int dest) {
    for (int i = 0; i < times; i++) plan.push_back({len, dest});
  };
  add(5, 1200, 0), add(1, 700, 0);
  add(3, 1000, 1), add(2, 1500, 1), add(1, 0, 1), add(1, 1500, 1);
  add(1, 300, 0), add(1, 300, 1), add(1, 300, 0);
  add(50, 1400, 0);  // 70000 bytes: more than one message takes
  add(2, 40000, 1);
  add(1, 65507, 0);  // the largest IPv4 payload
  add(20, 600, 1), add(1, 600, 0), add(1, 599, 1);

  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "read with recvfrom" : "read with ReadLoop");
    std::unique_ptr<Receiver> rx[2];
    for (auto& r : rx) {
      r = plain ? std::unique_ptr<Receiver>(new PlainReceiver)
                : std::unique_ptr<Receiver>(new LoopReceiver);
    }
    auto tx = UDP::Listen(0);
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    const base::AddrPort to[2] = {Loopback("127.0.0.1", rx[0]->Port()),
                                  Loopback("::1", rx[1]->Port())};
    const base::AddrPort from[2] = {Loopback("127.0.0.1", (*tx)->LocalPort()),
                                    Loopback("::1", (*tx)->LocalPort())};

    UDP::Batch batch;
    std::vector<std::vector<uint8_t>> want[2];
    for (size_t i = 0; i < plan.size(); i++) {
      std::vector<uint8_t> d = Pattern(plan[i].len, static_cast<int>(i));
      batch.Add(d, to[plan[i].dest]);
      want[plan[i].dest].push_back(std::move(d));
    }
    ASSERT_EQ(batch.size(), plan.size());
    base::Status st = (*tx)->SendBatch(batch);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.size(), 0u);
    // A marker after the batch: anything extra the batch produced would come before it.
    for (int r = 0; r < 2; r++) {
      want[r].push_back(Bytes("marker"));
      ASSERT_TRUE((*tx)->Send(want[r].back(), to[r]).has_value());
    }

    for (int r = 0; r < 2; r++) {
      SCOPED_TRACE(r);
      std::vector<Datagram> got = rx[r]->Collect(want[r].size());
      ASSERT_EQ(got.size(), want[r].size());
      for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].bytes.size(), want[r][i].size());
        EXPECT_TRUE(got[i].bytes == want[r][i]);
        EXPECT_EQ(got[i].from, from[r]);
      }
    }
  }
}

TEST(UDPTest, SendBatchReportsTheFirstBadDestinationAndSendsTheRest) {
  Running rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value());
  const base::AddrPort good = Loopback("127.0.0.1", rx.udp->LocalPort());
  const base::AddrPort no_addr;
  const base::AddrPort zero_addr(base::IPAddr(), 7000);
  const base::AddrPort bad_zone = Loopback("fe80::1%nosuchif9", 7000);
  struct Case {
    const char* name;
    std::vector<base::AddrPort> between;  // refused, between two good datagrams of one size
    std::string want;
  };
  const Case cases[] = {
      {"no address first", {no_addr, bad_zone, zero_addr}, "transport: invalid destination"},
      {"unknown zone first", {bad_zone, zero_addr}, "transport: unknown zone \"nosuchif9\""},
  };
  UDP::Batch batch;
  size_t seen = 0;
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> first = Pattern(500, ++tag), second = Pattern(500, ++tag);
    batch.Add(first, good);
    for (const base::AddrPort& to : c.between) batch.Add(Pattern(500, 99), to);
    batch.Add(second, good);
    base::Status st = (*tx)->SendBatch(batch);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(batch.empty());

    const std::vector<uint8_t> marker = Pattern(10, ++tag);
    ASSERT_TRUE((*tx)->Send(marker, good).has_value());
    std::vector<Datagram> got = rx.inbox.WaitFor(seen + 3);
    ASSERT_EQ(got.size(), seen + 3);
    EXPECT_TRUE(got[seen].bytes == first);
    EXPECT_TRUE(got[seen + 1].bytes == second);
    EXPECT_TRUE(got[seen + 2].bytes == marker);
    seen += 3;
  }
}

TEST(UDPTest, SendBatchOfManyEqualDatagramsArrivesWholeAndTheBatchIsReused) {
  // 100 datagrams need two GSO messages: by the segment limit (200 bytes), by the byte limit
  // (1300 bytes). The same batch carries both rounds.
  LoopReceiver loop_rx;
  PlainReceiver plain_rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value());
  struct Round {
    const char* name;
    size_t len;
    Receiver* rx;
    base::AddrPort to;
  };
  const Round rounds[] = {
      {"200 bytes over IPv6 to ReadLoop", 200, &loop_rx, Loopback("::1", loop_rx.Port())},
      {"1300 bytes over IPv4 to recvfrom", 1300, &plain_rx, Loopback("127.0.0.1", plain_rx.Port())},
  };
  constexpr int kCount = 100;
  UDP::Batch batch;
  int r = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    for (int i = 0; i < kCount; i++) batch.Add(Pattern(round.len, r * 1000 + i), round.to);
    EXPECT_EQ(batch.size(), static_cast<size_t>(kCount));
    base::Status st = (*tx)->SendBatch(batch);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(batch.empty());
    std::vector<Datagram> got = round.rx->Collect(kCount);
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; i++) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(got[i].bytes == Pattern(round.len, r * 1000 + i));
    }
    r++;
  }
}

#if defined(__linux__) && defined(SO_NO_CHECK)
// The descriptor of this process's datagram socket bound to `port`, or -1.
int DatagramSocketOnPort(uint16_t port) {
  for (int fd = 0; fd < 4096; fd++) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len).port() == port) return fd;
  }
  return -1;
}

TEST(UDPTest, SendBatchFallsBackToSingleDatagramsWhenTheKernelRefusesGSO) {
  // A socket that sends without UDP checksums gets every GSO message refused (EINVAL), as one
  // whose egress device lacks checksum offload does (EIO). Every datagram must still arrive, in
  // order, in this batch and the next.
  Running rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value());
  const int fd = DatagramSocketOnPort((*tx)->LocalPort());
  ASSERT_GE(fd, 0);
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on) != 0) {
    GTEST_SKIP() << "SO_NO_CHECK not available";
  }
  const base::AddrPort to = Loopback("127.0.0.1", rx.udp->LocalPort());
  std::vector<std::vector<uint8_t>> want;
  UDP::Batch batch;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 11; i++) {
      want.push_back(Pattern(i < 10 ? 800 : 300, round * 100 + i));
      batch.Add(want.back(), to);
    }
    base::Status st = (*tx)->SendBatch(batch);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  std::vector<Datagram> got = rx.inbox.WaitFor(want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].bytes == want[i]);
  }
}
#endif

TEST(UDPTest, ListenOnABusyPortNamesThePort) {
  auto first = UDP::Listen(0);
  ASSERT_TRUE(first.has_value());
  const uint16_t port = (*first)->LocalPort();
  auto second = UDP::Listen(port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            base::StrCat("transport: listen udp :", port, ": address already in use"));
  EXPECT_EQ(second.error().sys_errno(), EADDRINUSE);
}

}  // namespace
}  // namespace veln::transport
