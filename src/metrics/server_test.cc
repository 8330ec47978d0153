/*
 * Tests the metrics endpoint at two levels. Answer and ParseListenAddr are called directly with
 * tables of inputs, without a socket. The ServingTest cases talk to a live Server over loopback:
 * the fixture listens, runs Serve on a thread of its own and counts render calls, while dial and
 * exchange play the client. Close has to come before the join, since Serve otherwise keeps waiting
 * for connections.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "metrics/prometheus.h"

namespace veln::metrics {
namespace {

// Answer looks at truncation first, then the shape of the request line, then the path and last the
// method, so a wrong method gets 405 only on /metrics itself.
TEST(MetricsServerTest, AnswersOnlyGetMetrics) {
  const auto render = [] { return std::string("veln_x 1\n"); };
  const struct {
    std::string head;
    bool truncated;
    int code;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", false, 200},
      {"GET /metrics?name[]=veln_x HTTP/1.0\r\n\r\n", false, 200},
      {"GET /metrics HTTP/1.1\n\n", false, 200},
      {"GET / HTTP/1.1\r\n\r\n", false, 404},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", false, 404},
      {"GET /metricsx HTTP/1.1\r\n\r\n", false, 404},
      {"POST /metrics HTTP/1.1\r\n\r\n", false, 405},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", false, 405},
      {"GET /metrics\r\n\r\n", false, 400},
      {"GET  /metrics HTTP/1.1\r\n\r\n", false, 400},
      {"GET /metrics SPDY/3\r\n\r\n", false, 400},
      {"GET /metrics HTTP/1.1", false, 400},  // the line never ended
      {"\x16\x03\x01\x02\x00", false, 400},   // a TLS hello
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'), true, 431},
  };
  for (const auto& c : cases) {
    // The flag alone leads to 431; Answer does not measure the head, so the long header in the
    // last row is only illustration.
    const Response r = Answer(c.head, c.truncated, render);
    EXPECT_EQ(r.code, c.code) << c.head;
    if (r.code == 200) {
      EXPECT_EQ(r.body, "veln_x 1\n");
      EXPECT_EQ(r.content_type, kContentType);
    }
  }
}

TEST(MetricsServerTest, ListenAddressNeedsAnIPAndPort) {
  const struct {
    std::string in, want;  // want empty: refused
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {":9464", "127.0.0.1:9464"},
      {"[::1]:9464", "[::1]:9464"},
      {"0.0.0.0:9464", "0.0.0.0:9464"},
      {"localhost:9464", ""},
      {"9464", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:99999", ""},
  };
  for (const auto& c : cases) {
    base::Result<base::AddrPort> ap = ParseListenAddr(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(ap.has_value()) << c.in;
      EXPECT_EQ(ap.error().text().rfind("metrics: invalid listen address \"", 0), 0u);
    } else {
      ASSERT_TRUE(ap.has_value()) << c.in << ": " << ap.error().text();
      // Comparing the printed form shows the loopback address filled in for ":9464".
      EXPECT_EQ(ap->String(), c.want);
    }
  }
}

// Connects to the server's address; -1 on failure.
int dial(const base::AddrPort& at) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Only the port comes from at; the address is fixed to IPv4 loopback, so the server must listen
  // there.
  sa.sin_port = htons(at.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends request and reads the whole reply.
std::string exchange(const base::AddrPort& at, const std::string& request) {
  int fd = dial(at);
  // This text matches no expected reply, so the caller's check fails and shows the cause.
  if (fd < 0) return "connect failed";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  // Reads until the server ends its side, which works because each connection carries a single
  // reply.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(fd);
  return reply;
}

class ServingTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the tests learn from Addr().
  void SetUp() override {
    srv_ = std::make_unique<Server>(
        base::AddrPort(base::IPAddr::Parse("127.0.0.1").value(), 0),
        [this] {
          renders_++;
          return std::string("veln_x 1\n");
        },
        nullptr);
    // Listening before the thread starts means Addr() is already set and early connections queue
    // until Serve accepts them.
    ASSERT_TRUE(srv_->Listen().has_value());
    serving_ = std::thread([this] { srv_->Serve(); });
  }
  void TearDown() override {
    srv_->Close();
    serving_.join();
  }
  std::unique_ptr<Server> srv_;
  std::thread serving_;
  // Atomic because Serve's thread increments it while the test's thread reads it.
  std::atomic<int> renders_{0};
};

TEST_F(ServingTest, ServesOneReplyPerConnection) {
  const std::string reply = exchange(srv_->Addr(), "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\nveln_x 1\n");
  // A second connection shows the accept loop carries on after a reply; the count below stays at 1
  // because a 404 never calls render.
  EXPECT_EQ(exchange(srv_->Addr(), "GET /other HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(renders_.load(), 1);
}

TEST_F(ServingTest, OversizedRequestIsRefusedWithoutRendering) {
  // Has no blank line, so reading stops once the head passes 8 KiB. The remainder, under 57,400
  // bytes, fits in the 64 KiB the server still drains, which keeps a reset from cutting off the
  // 431.
  const std::string request = "GET /metrics HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a');
  EXPECT_EQ(exchange(srv_->Addr(), request).rfind("HTTP/1.1 431 ", 0), 0u);
  EXPECT_EQ(renders_.load(), 0);
}

TEST_F(ServingTest, CloseCutsAStalledClientShort) {
  // One client connects and sends nothing, a second waits behind it; Close must end Serve at
  // once, without waiting out the request deadline and without answering either of them.
  int fd = dial(srv_->Addr());
  ASSERT_GE(fd, 0);
  // Connects although Serve is busy with the first client, because the kernel completes it in the
  // listen queue.
  int second = dial(srv_->Addr());
  ASSERT_GE(second, 0);
  srv_->Close();
  serving_.join();
  // TearDown joins serving_ again, and joining a finished, already joined thread throws; an idle
  // thread takes its place. The repeated Close there does nothing.
  serving_ = std::thread([] {});
  ::close(fd);
  ::close(second);
  EXPECT_EQ(renders_.load(), 0);
}

}  // namespace
}  // namespace veln::metrics
