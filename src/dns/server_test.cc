/*
 * Runs a real Server on loopback ports and checks it from the client side, once through dig and
 * once through hand-built datagrams, then tests its life cycle by calling its methods directly.
 * Tests that need replies go through a fixture that listens, serves on a second thread and closes
 * at the end of the test. The servers bind to port 0 and the real port is read back afterwards, so
 * runs do not compete for a fixed one. The order that matters throughout is listen, read the port,
 * serve, close, join.
 */
#include "dns/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/hexbytes.h"

namespace veln::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// No group has a leading zero or is all zero, so dig prints the address exactly as written here
// and the answers can be compared as text.
constexpr const char* kAlphaAddr = "fd12:3456:789a:bcde:f012:3456:789a:bcde";

// Each call builds a separate Resolver that knows one node, alpha, with one TCP service on port
// 22, so servers in the same test share no table.
std::shared_ptr<Resolver> TestResolver() {
  NodeTable t;
  t["alpha"] = Node{*base::IPAddr::Parse(kAlphaAddr), {{"ssh", "tcp", 22}}};
  return std::make_shared<Resolver>(std::move(t));
}

// A server on a free loopback port, served on its own thread until the test ends.
class RunningServer {
 public:
  // Listen() runs before the thread starts, so the port is known and the kernel already queues
  // datagrams once the constructor returns, even if Serve() has not reached its poll yet.
  RunningServer() : srv_("127.0.0.1:0", TestResolver()) {
    base::Status st = srv_.Listen();
    EXPECT_TRUE(st.has_value()) << st.error().text();
    thread_ = std::thread([this] { srv_.Serve(); });
  }
  // Close() has to come before join(): Serve() polls without a timeout, so joining first would
  // wait forever.
  ~RunningServer() {
    EXPECT_TRUE(srv_.Close().has_value());
    thread_.join();
  }
  Server& server() { return srv_; }
  uint16_t port() const { return srv_.LocalAddr().port(); }

 private:
  Server srv_;
  std::thread thread_;
};

// What dig printed, by section.
struct DigResult {
  std::string status;
  // The words between the flags label and the next semicolon, such as "qr aa".
  std::string flags;
  std::vector<std::string> answers;
  std::vector<std::string> additional;
  // The whole output, including error text, kept so a failed check can show it.
  std::string raw;
};

bool HaveDig() { return std::system("command -v dig >/dev/null 2>&1") == 0; }

// Runs dig against the local server and splits its printed text into a DigResult. Fields whose
// section or header line does not appear stay empty. Error output is merged into the same pipe, so
// it ends up in raw.
DigResult Dig(uint16_t port, const std::string& name, const std::string& type) {
  const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) +
                          " +tries=3 +time=5 +nocookie " + name + " " + type + " 2>&1";
  DigResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return r;
  }
  char buf[512];
  while (std::fgets(buf, sizeof(buf), f) != nullptr) r.raw += buf;
  ::pclose(f);

  std::istringstream in(r.raw);
  std::string line;
  // Points at the list that receives record lines. It is null outside the two sections of
  // interest, so records elsewhere are ignored.
  std::vector<std::string>* section = nullptr;
  while (std::getline(in, line)) {
    // The 8 is the length of "status: ". From "status: NOERROR, id: 7" the text up to the comma is
    // taken, giving "NOERROR".
    if (size_t p = line.find("status: "); p != std::string::npos) {
      r.status = line.substr(p + 8, line.find(',', p) - p - 8);
    } else if (line.rfind(";; flags: ", 0) == 0) {
      // The 10 is the length of ";; flags: ", so ";; flags: qr aa; QUERY: 1" gives "qr aa".
      r.flags = line.substr(10, line.find(';', 10) - 10);
    } else if (line == ";; ANSWER SECTION:") {
      section = &r.answers;
    } else if (line == ";; ADDITIONAL SECTION:") {
      section = &r.additional;
    } else if (line.empty() || line[0] == ';') {
      // A blank line ends a section, while a line starting with a semicolon is skipped and leaves
      // the section open.
      if (line.empty()) section = nullptr;
    } else if (section != nullptr) {
      // Collapse the tab runs dig aligns columns with.
      std::istringstream fields(line);
      std::string field, joined;
      while (fields >> field) joined += (joined.empty() ? "" : " ") + field;
      section->push_back(joined);
    }
  }
  return r;
}

TEST(ServerTest, AnswersDig) {
  if (!HaveDig()) GTEST_SKIP() << "dig is not installed";
  RunningServer s;
  ASSERT_NE(s.port(), 0);

  // The lookup ignores case, but the answer repeats the name as it was asked, with the capital A.
  DigResult r = Dig(s.port(), "Alpha.veln", "AAAA");
  SCOPED_TRACE(r.raw);
  EXPECT_EQ(r.status, "NOERROR");
  EXPECT_EQ(r.flags, "qr aa");  // no rd copied, no ra
  EXPECT_THAT(r.answers, ElementsAre(std::string("Alpha.veln. 60 IN AAAA ") + kAlphaAddr));

  // The SRV data is priority 0, weight 0, port 22 and the target. The target's address comes along
  // in the additional section, which saves the client a second query.
  r = Dig(s.port(), "_ssh._tcp.alpha.veln", "SRV");
  SCOPED_TRACE(r.raw);
  EXPECT_EQ(r.status, "NOERROR");
  EXPECT_EQ(r.flags, "qr aa");
  EXPECT_THAT(r.answers, ElementsAre("_ssh._tcp.alpha.veln. 60 IN SRV 0 0 22 alpha.veln."));
  EXPECT_THAT(r.additional, ElementsAre(std::string("alpha.veln. 60 IN AAAA ") + kAlphaAddr));

  // A name outside veln is refused, whereas an unknown name inside it, asked for next, is reported
  // as nonexistent.
  r = Dig(s.port(), "example.com", "AAAA");
  SCOPED_TRACE(r.raw);
  EXPECT_EQ(r.status, "REFUSED");
  EXPECT_EQ(r.flags, "qr aa");
  EXPECT_THAT(r.answers, IsEmpty());

  r = Dig(s.port(), "nobody.veln", "AAAA");
  SCOPED_TRACE(r.raw);
  EXPECT_EQ(r.status, "NXDOMAIN");
  EXPECT_EQ(r.flags, "qr aa");

  // The node exists but has no IPv4 address, so the reply is NOERROR with no answers. NXDOMAIN
  // would deny the name for the other record types too.
  r = Dig(s.port(), "alpha.veln", "A");
  SCOPED_TRACE(r.raw);
  EXPECT_EQ(r.status, "NOERROR");
  EXPECT_THAT(r.answers, IsEmpty());
}

// Sends one datagram to the server and waits (generously) for one reply.
std::optional<std::vector<uint8_t>> Exchange(int sock, uint16_t port,
                                             const std::vector<uint8_t>& query, int timeout_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::sendto(sock, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <
      0) {
    ADD_FAILURE() << "sendto: " << std::strerror(errno);
    return std::nullopt;
  }
  pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
  // Covers both a timeout (0) and a poll error (-1); the caller sees either as no reply.
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  // Larger than any UDP payload, so the reply cannot be cut short.
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

TEST(ServerTest, KeepsServingAfterGarbage) {
  RunningServer s;
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  // Undecodable datagrams get no reply; the datagram after them is still answered. The query's
  // reply is the only datagram that can arrive, so waiting for it bounds nothing but a failure.
  for (const char* garbage : {"", "00", "0001000000010000000000000140"}) {
    std::vector<uint8_t> g = veln::testing::Hex(garbage);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_GE(::sendto(sock, g.data(), g.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              0);
  }
  // alpha.veln AAAA, id 0x0abc.
  const std::vector<uint8_t> query =
      veln::testing::Hex("0abc 0000 0001 0000 0000 0000 05616c706861 0476656c6e 00 001c 0001");
  std::optional<std::vector<uint8_t>> reply = Exchange(sock, s.port(), query, 30000);
  ::close(sock);
  // The socket is closed before this check because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(reply.has_value());
  ASSERT_GE(reply->size(), 12u);
  // The reply header repeats id 0abc. Flags 8400 are the response bit 8000 plus the authoritative
  // bit 0400, and the counts are one question, one answer and nothing else.
  EXPECT_EQ(veln::testing::ToHex(std::span(reply->data(), 12)), "0abc84000001000100000000");
}

TEST(ServerTest, CloseWakesServeAndFreesThePort) {
  uint16_t port;
  {
    Server srv("127.0.0.1:0", TestResolver());
    ASSERT_TRUE(srv.Listen().has_value());
    // Saved here because the server is gone by the time the port is tried again below.
    port = srv.LocalAddr().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(srv.LocalAddr().addr().String(), "127.0.0.1");
    std::thread serve([&] { srv.Serve(); });
    // Serve() may or may not have reached its receive yet; Close() must end it either way.
    ASSERT_TRUE(srv.Close().has_value());
    serve.join();
    EXPECT_TRUE(srv.Close().has_value());  // closing again is harmless
    srv.Serve();                           // returns at once once closed
    // Closing is final: Listen() checks the closed flag before it opens a socket, so a closed
    // server cannot be restarted.
    base::Status again = srv.Listen();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "dns: server closed");
  }
  // The port is free again.
  Server next("127.0.0.1:" + std::to_string(port), TestResolver());
  // Listen() sets no address reuse option, so this bind would fail if the first server's socket
  // were still open.
  base::Status st = next.Listen();
  EXPECT_TRUE(st.has_value()) << st.error().text();
}

TEST(ServerTest, ListenErrors) {
  Server first("127.0.0.1:0", TestResolver());
  ASSERT_TRUE(first.Listen().has_value());
  // The first server stays open for the whole test and keeps this port occupied for the second
  // one.
  const std::string busy = "127.0.0.1:" + std::to_string(first.LocalAddr().port());

  base::Status st = first.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "dns: already listening");

  Server second(busy, TestResolver());
  st = second.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "dns: listen udp " + busy + ": address already in use");
  // Listen() saves errno before it closes the failed socket, so the bind error is what arrives
  // here.
  EXPECT_EQ(st.error().sys_errno(), EADDRINUSE);

  // A host name is not a literal address, so this fails in parsing, before a socket is opened.
  Server bad("localhost", TestResolver());
  st = bad.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("dns: invalid AddrPort \"localhost\": "));

  Server never("127.0.0.1:0", TestResolver());
  never.Serve();  // not listening: returns at once
  EXPECT_TRUE(never.Close().has_value());
  EXPECT_FALSE(never.LocalAddr().IsValid());
}

TEST(ServerTest, ListensOnIPv6Loopback) {
  Server srv("[::1]:0", TestResolver());
  base::Status st = srv.Listen();
  // Only a missing ::1 address skips the test; other failures still reach the assertion below.
  if (!st.has_value() && st.error().sys_errno() == EADDRNOTAVAIL) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(srv.LocalAddr().addr().String(), "::1");
  EXPECT_NE(srv.LocalAddr().port(), 0);
}

}  // namespace
}  // namespace veln::dns
