#include "transport/udp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    return [this](std::vector<uint8_t> packet, const base::AddrPort& from) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({std::move(packet), from});
      cv_.notify_all();
    };
  }
  // Waits (generously, the machine may be loaded) until n datagrams have arrived.
  std::vector<Datagram> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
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
    loop = std::thread([this, log] { udp->ReadLoop(inbox.Handler(), log); });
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

TEST(UDPTest, HandlerKeepsItsOwnCopyOfEachDatagram) {
  Running rx;
  auto tx = UDP::Listen(0);
  ASSERT_TRUE(tx.has_value());
  const base::AddrPort to = Loopback("127.0.0.1", rx.udp->LocalPort());
  // A long datagram, then shorter ones: a handler handed views into one reused buffer would
  // see the first one overwritten and the later ones at the wrong length.
  const std::vector<std::vector<uint8_t>> sent = {
      std::vector<uint8_t>(1400, 0xaa), Bytes("second"), Bytes("3"),
      std::vector<uint8_t>(65507, 0x5c)};  // the largest IPv4 UDP payload
  for (const auto& d : sent) ASSERT_TRUE((*tx)->Send(d, to).has_value());
  std::vector<Datagram> got = rx.inbox.WaitFor(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, sent[i]);
    EXPECT_EQ(got[i].bytes.capacity(), sent[i].size());  // exact-size copy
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
  EXPECT_EQ((*udp)->LocalPort(), 0);

  // A loop started after Close returns at once.
  (*udp)->ReadLoop(inbox.Handler(), &log);
}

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
