/*
 * Checks the route-table parsers against tables built in the code, and the UDP exchanges against
 * sockets on loopback. Parser input is either text or route messages assembled by RouteMsg from
 * Inet and Link sockaddrs, and ExpectGateway compares the outcome. Exchange tests bind a Sock,
 * mostly start a Responder thread that plays scripted datagrams, and run the client on the test's
 * own thread. A Responder joins its thread when destroyed, so it must be declared after its
 * sockets, and its script must not expect more requests than the client sends.
 */
#include "portmapper/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "base/bytes.h"

namespace veln::portmapper {
namespace {

// Dereferences the parse result unchecked, so it is meant for literals known to be valid.
base::IPAddr IP(std::string_view text) { return *base::IPAddr::Parse(text); }

// ---- Linux's /proc/net/route ----

constexpr char kHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The gateway a reader found, or (want == nullptr) its "no gateway" error.
void ExpectGateway(const base::Result<base::IPAddr>& gw, const char* want) {
  if (want == nullptr) {
    // ASSERT leaves only this helper, so a caller looping over cases still runs the remaining
    // ones.
    ASSERT_FALSE(gw.has_value());
    EXPECT_EQ(gw.error().text(), "portmapper: no IPv4 default gateway");
  } else {
    ASSERT_TRUE(gw.has_value()) << gw.error().text();
    EXPECT_EQ(gw->String(), want);
  }
}

TEST(GatewayTest, ProcNetRouteTakesTheFirstDefaultRouteWithAGateway) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the recorded tables are from a little-endian machine";
  }
  struct Case {
    const char* name;
    std::string table;
    const char* want;  // nullptr: no gateway
  };
  // Order decides, not the metric: with two defaults, wlan0 (metric 600) wins over eth0 (metric
  // 100) because its line comes first. Of the malformed lines, "zz" fails the hex parse and the
  // other has only two of the four fields needed. The last case shows that the first line is
  // dropped whatever it holds.
  const Case cases[] = {
      {"one default route",
       std::string(kHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                              "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.1.1"},
      {"LAN route first, then two defaults",
       std::string(kHeader) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                              "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"default through a device only (no gateway flag) is skipped",
       std::string(kHeader) + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"gateway flag with a zero gateway is skipped",
       std::string(kHeader) + "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       nullptr},
      {"malformed lines are skipped",
       std::string(kHeader) + "eth0\tzz\t0101A8C0\t0003\n" + "eth0\t00000000\n" +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"no default route",
       std::string(kHeader) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       nullptr},
      {"header only", kHeader, nullptr},
      {"empty", "", nullptr},
      {"a route line in the header's place is not read", "eth0\t00000000\t0101A8C0\t0003\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectGateway(parseProcNetRoute(c.table), c.want);
  }
}

// A file that cannot be opened gives the same error as a table without a default route, so callers
// have one case to handle.
TEST(GatewayTest, UnreadableRouteFileMeansNoGateway) {
  base::Result<base::IPAddr> gw = procNetRouteGateway("/nonexistent/route");
  ASSERT_FALSE(gw.has_value());
  EXPECT_TRUE(gw.error().Has(ErrNoGateway()));
}

// ---- macOS's NET_RT_DUMP ----

// One route message as the macOS kernel lays it out (host byte order, little-endian).
std::vector<uint8_t> RouteMsg(uint32_t flags, uint32_t addrs,
                              const std::vector<std::vector<uint8_t>>& sockaddrs,
                              uint8_t version = 5) {
  std::vector<uint8_t> m(92, 0);
  m[2] = version;
  m[3] = 4;  // RTM_GET
  base::PutU32Le(&m[8], flags);
  // The bits are not checked against the list: sockaddrs must hold one entry per set bit, lowest
  // bit first, unless a broken message is wanted.
  base::PutU32Le(&m[12], addrs);
  for (const auto& sa : sockaddrs) {
    // The header's 92 bytes are a multiple of 4, so padding the whole message also pads this
    // sockaddr: a 7-byte netmask takes 8 bytes, and the single byte of kEmptySockaddr takes 4.
    m.insert(m.end(), sa.begin(), sa.end());
    while (m.size() % 4 != 0) m.push_back(0);  // sa_len 0 still takes 4 bytes
  }
  // Written last, when the size is known. Two Inet sockaddrs give 92 + 16 + 16 = 124, so the low
  // byte is 124 and the high byte 0.
  m[0] = static_cast<uint8_t>(m.size());
  m[1] = static_cast<uint8_t>(m.size() >> 8);
  return m;
}

// A full 16-byte sockaddr_in: length, family, a zero port, then the address at offset 4.
std::vector<uint8_t> Inet(std::string_view addr) {
  std::vector<uint8_t> sa(16, 0);
  sa[0] = 16;
  sa[1] = 2;  // AF_INET
  auto b = IP(addr).As4();
  std::copy(b.begin(), b.end(), sa.begin() + 4);
  return sa;
}
// As a gateway it stands for a route that leaves through an interface. The parser finds a family
// other than AF_INET and passes the route over.
std::vector<uint8_t> Link(uint16_t index) {  // sockaddr_dl without a name, 20 bytes
  std::vector<uint8_t> sa(20, 0);
  sa[0] = 20;
  sa[1] = 18;  // AF_LINK
  sa[2] = static_cast<uint8_t>(index);
  return sa;
}
const std::vector<uint8_t> kEmptySockaddr = {0};  // sa_len 0: a netmask of all zero bytes

constexpr uint32_t kUp = 0x1, kGatewayFlag = 0x2, kStatic = 0x800;
// Bits in rtm_addrs, whose order fixes the order of the sockaddrs. kIfp is bit 4, so with bit 3
// clear it directly follows the netmask.
constexpr uint32_t kDst = 0x1, kGw = 0x2, kMask = 0x4, kIfp = 0x10;

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(GatewayTest, RouteDumpTakesTheFirstDefaultRouteWithAnIPv4Gateway) {
  // Takes 92 + 16 + 16 + 4 + 20 = 148 bytes. The netmask has sa_len 0, so the walk must still step
  // 4 bytes to find the Link sockaddr at offset 128.
  const auto deflt = [](std::string_view gw) {
    return RouteMsg(kUp | kGatewayFlag | kStatic, kDst | kGw | kMask | kIfp,
                    {Inet("0.0.0.0"), Inet(gw), kEmptySockaddr, Link(4)});
  };
  const auto lan = RouteMsg(kUp, kDst | kGw | kMask,
                            {Inet("192.168.1.0"), Link(4), {7, 2, 0, 0, 255, 255, 255}});
  // A default route out of a tunnel: the gateway is the interface, not an address.
  const auto tunnel = RouteMsg(kUp | kGatewayFlag, kDst | kGw, {Inet("0.0.0.0"), Link(9)});
  // This route and those below, down to host, each miss the rule in one respect. Where they name a
  // gateway address, it differs from the expected one, so a wrong acceptance shows which route was
  // taken.
  const auto noflag = RouteMsg(kUp, kDst | kGw, {Inet("0.0.0.0"), Inet("10.9.9.9")});
  const auto zero = RouteMsg(kUp | kGatewayFlag, kDst | kGw, {Inet("0.0.0.0"), Inet("0.0.0.0")});
  const auto only_dst = RouteMsg(kUp | kGatewayFlag, kDst, {Inet("0.0.0.0")});
  // Valid except for version 4, so only the version check can reject it.
  const auto old = RouteMsg(kUp | kGatewayFlag, kDst | kGw, {Inet("0.0.0.0"), Inet("10.8.8.8")}, 4);
  const auto host = RouteMsg(kUp | kGatewayFlag, kDst | kGw, {Inet("8.8.8.8"), Inet("10.7.7.7")});
  // The kernel may leave trailing zero bytes out of a sockaddr: 0.0.0.0 in 4 bytes.
  const auto short_dst = RouteMsg(kUp | kGatewayFlag, kDst | kGw, {{4, 2, 0, 0}, Inet("10.6.6.6")});

  struct Case {
    const char* name;
    std::vector<uint8_t> dump;
    const char* want;
  };
  const Case cases[] = {
      {"LAN route, then the default", Cat({lan, deflt("192.168.1.1")}), "192.168.1.1"},
      {"skips tunnel, flagless, zero, gateway-less, old-version and host routes",
       Cat({tunnel, noflag, zero, only_dst, old, host, deflt("192.168.1.254")}), "192.168.1.254"},
      {"first of two defaults", Cat({deflt("10.0.0.1"), deflt("192.168.1.1")}), "10.0.0.1"},
      {"shortened destination", short_dst, "10.6.6.6"},
      {"no default route", Cat({lan, tunnel, host}), nullptr},
      {"empty", {}, nullptr},
  };
  // The skipped routes come before the good one in the same dump, so these cases also prove that a
  // skip advances by exactly one message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectGateway(parseRouteDump(c.dump), c.want);
  }
}

TEST(GatewayTest, RouteDumpStopsAtBrokenMessages) {
  const auto deflt = RouteMsg(kUp | kGatewayFlag, kDst | kGw, {Inet("0.0.0.0"), Inet("10.0.0.1")});
  // Every cut of a valid dump: never a read past the end, never a gateway from a partial message.
  for (size_t n = 0; n < deflt.size(); ++n) {
    // Cuts below 92 bytes lack a whole header. From 92 to 123 the header is there, but its length
    // of 124 exceeds what remains. The copy holds exactly n bytes, so a read beyond them would
    // leave the buffer.
    std::vector<uint8_t> cut(deflt.begin(), deflt.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(parseRouteDump(cut).has_value()) << n;
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  // The intact message is 124 bytes. Setting m[1] to 1 claims 256 + 124 = 380, more than the 248
  // bytes of both messages together. Offset 92 + 16 is the gateway's sa_len, where only 16 bytes
  // remain. Address bits 0xff promise eight sockaddrs, and the third would start at the message's
  // end. A length of zero must stop the walk, which could not advance otherwise.
  const Case cases[] = {
      {"length below the header", [](auto& m) { m[0] = 40; }},
      {"length zero", [](auto& m) { m[0] = 0; }},
      {"length past the end", [](auto& m) { m[1] = 1; }},
      {"sockaddr past the message", [](auto& m) { m[92 + 16] = 200; }},
      {"more address bits than sockaddrs", [](auto& m) { m[12] = 0xff; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> broken = deflt;
    c.mutate(broken);
    // A valid default route after the broken message is not reached either.
    EXPECT_FALSE(parseRouteDump(Cat({broken, deflt})).has_value());
  }
}

// ---- UDP exchanges against a local server ----

const Matcher kTakeAnswer = [](std::span<const uint8_t> r) -> base::Status {
  if (r.size() >= 6 && std::memcmp(r.data(), "answer", 6) == 0) return {};
  // Carries the rejected text, so a test can tell which datagram was dropped last.
  return base::Fail("not an answer: " + std::string(r.begin(), r.end()));
};

// A UDP socket on a loopback address with an ephemeral port.
struct Sock {
  explicit Sock(const char* ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin.sin_addr);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Sock() { close(fd); }
  base::AddrPort Addr() const { return base::AddrPort(IP("127.0.0.1"), port); }
  int fd;
  uint16_t port;
  bool ok;
};

// Receives requests on `server` and, for each, sends the scripted datagrams to the requester;
// each datagram goes out of `server` unless a different socket is named.
class Responder {
 public:
  struct Out {
    std::string payload;
    const Sock* from = nullptr;
  };
  // The script is copied into the thread, but the server is held by reference, as are the sockets
  // named in it, so these must outlive the Responder. An empty inner list takes one request and
  // answers nothing.
  Responder(const Sock& server, std::vector<std::vector<Out>> per_request)
      : thread_([&server, per_request] {
          for (const auto& outs : per_request) {
            uint8_t buf[1500];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // Blocks until a request comes, with no timeout of its own.
            if (recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len) <
                0) {
              return;
            }
            for (const Out& o : outs) {
              const int fd = o.from ? o.from->fd : server.fd;
              sendto(fd, o.payload.data(), o.payload.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     len);
            }
          }
        }) {}
  // Waits for the whole script, so a client that sends too few requests would leave the test
  // hanging here.
  ~Responder() { thread_.join(); }

 private:
  std::thread thread_;
};

// A view, not a copy: the text must outlive the call it is passed to.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(ExchangeTest, ReturnsTheAnswerAfterDroppingEverythingElse) {
  Sock server, other_port, other_addr("127.0.0.2");
  ASSERT_TRUE(server.ok && other_port.ok);
  // The first entry begins with "answer" and would satisfy kTakeAnswer, so only the connected
  // socket's filtering can keep it out. "ans" tests the matcher's length check.
  std::vector<Responder::Out> outs = {
      {"answer from the wrong port", &other_port},
      {"junk"},
      {"ans"},
  };
  // Included only where the second loopback address could be bound.
  if (other_addr.ok) outs.insert(outs.begin(), {"answer from the wrong address", &other_addr});
  // A run of rejected datagrams must not use up the attempt; "answer 1" after them still wins, and
  // "answer 2" stays unread.
  for (int i = 0; i < 100; ++i) outs.push_back({"flood " + std::to_string(i)});
  outs.push_back({"answer 1"});
  outs.push_back({"answer 2"});
  Responder r(server, {outs});
  std::stop_source stop;
  base::Result<std::vector<uint8_t>> got =
      udpExchangeOnce(stop.get_token(), server.Addr(), Bytes("request"), kTakeAnswer);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(Text(*got), "answer 1");
}

TEST(ExchangeTest, OnlyDroppedDatagramsFailWithTheLastReason) {
  Sock server;
  // Three attempts, each answered with junk only.
  Responder r(server, {{{"junk a"}, {"junk b"}}, {{"junk c"}}, {{"junk d"}}});
  std::stop_source stop;
  base::Result<std::vector<uint8_t>> got =
      udpExchangeWith(stop.get_token(), server.Addr(), Bytes("request"), kTakeAnswer);
  ASSERT_FALSE(got.has_value());
  // Each attempt keeps its own last reason, and only the third attempt's survives. This and the
  // script's length rely on kAttempts being 3.
  EXPECT_EQ(got.error().text(), "not an answer: junk d");
}

TEST(ExchangeTest, RetriesASilentServerThenTimesOut) {
  Sock server;
  // Silent twice, then answers the third attempt.
  Responder r(server, {{}, {}, {{"answer"}}});
  std::stop_source stop;
  base::Result<std::vector<uint8_t>> got =
      udpExchangeWith(stop.get_token(), server.Addr(), Bytes("request"), kTakeAnswer);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(Text(*got), "answer");

  // Bound but not read from, so the requests are queued without an ICMP refusal and the attempts
  // run into their timeout.
  Sock silent;
  got = udpExchangeWith(stop.get_token(), silent.Addr(), Bytes("request"), kTakeAnswer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().sys_errno(), ETIMEDOUT);
  EXPECT_EQ(got.error().text(),
            "portmapper: read from " + silent.Addr().String() + ": connection timed out");
}

TEST(ExchangeTest, ClosedPortFailsAtOnce) {
  base::AddrPort closed;
  {
    // Binding and closing a socket yields a port that was free a moment ago. On loopback, sending
    // to it brings an ICMP port unreachable, which the connected client socket reports as
    // ECONNREFUSED.
    Sock s;
    closed = s.Addr();
  }
  std::stop_source stop;
  base::Result<std::vector<uint8_t>> got =
      udpExchangeOnce(stop.get_token(), closed, Bytes("request"), kTakeAnswer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().sys_errno(), ECONNREFUSED);
}

TEST(ExchangeTest, StopBeforeAnAttemptSendsNothing) {
  Sock server;
  std::stop_source stop;
  stop.request_stop();
  base::Result<std::vector<uint8_t>> got =
      udpExchangeWith(stop.get_token(), server.Addr(), Bytes("request"), kTakeAnswer);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Has(ErrCanceled()));
  // Loopback delivery does not wait for a reader, so a request sent by mistake would already be
  // queued; MSG_DONTWAIT keeps the expected empty read from blocking.
  uint8_t buf[16];
  EXPECT_LT(recv(server.fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "a request was sent";
}

TEST(ExchangeTest, GatewayMustBeIPv4) {
  std::stop_source stop;
  base::Result<std::vector<uint8_t>> got =
      udpExchange(stop.get_token(), IP("::1"), Bytes("request"), kTakeAnswer);
  ASSERT_FALSE(got.has_value());
  // The errno is still readable through the "portmapper" wrapping that udpExchangeOnce adds.
  EXPECT_EQ(got.error().sys_errno(), EAFNOSUPPORT);
}

TEST(GatewayTest, LocalAddressTowardTheGateway) {
  base::Result<base::IPAddr> local = localAddrToward(IP("127.0.0.1"));
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(local->String(), "127.0.0.1");

  local = localAddrToward(IP("::1"));
  ASSERT_FALSE(local.has_value());
  // rfind with position 0 tests for a prefix, leaving the system's reason after it open.
  EXPECT_EQ(local.error().text().rfind("portmapper: no route toward gateway ::1: ", 0), 0u)
      << local.error().text();
}

TEST(GatewayTest, NoncesAreRandom) {
  base::Result<Nonce> a = newPCPNonce(), b = newPCPNonce();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two 12-byte nonces match by chance once in 2^96, so equality means the bytes are not random.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace veln::portmapper
