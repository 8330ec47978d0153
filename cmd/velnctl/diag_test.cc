// velnctl status NAME, status -nat and ping against a real control server in the same process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velnctl/cmd_run.h"
#include "cmd/velnctl/commands.h"
#include "control/server.h"
#include "status/status.h"
#include "testing/control_server.h"
#include "testing/temp_dir.h"

namespace veln::velnctl {
namespace {

using std::chrono::seconds;
using testing::RunningServer;
using testing::TempDir;

// Fixed ages instead of clock readings make the printed text and the JSON the same on every call,
// so tests can compare them literally. The overlay address is the loopback, which lets ping run
// without a TUN device.
status::PeerDetail gammaDetail() {
  status::PeerDetail d;
  d.peer.name = "gamma";
  d.peer.overlay = "::1";
  d.peer.pubkey = std::string(43, 'G') + "=";
  d.peer.state = "up";
  d.peer.health = "ok";
  d.peer.path = "direct";
  d.peer.endpoint = "198.51.100.9:40000";
  d.peer.session_age = seconds(41);
  d.peer.last_handshake_age = seconds(41);
  d.peer.last_recv_age = seconds(2);
  d.peer.tx_pkts = 3;
  // Printed as 1KB in the table: the fraction is dropped, not rounded up.
  d.peer.tx_bytes = 1536;
  d.endpoints = {{"198.51.100.9:40000", "confirmed", seconds(2)},
                 {"192.0.2.3:51820", "configured", seconds(90)}};
  // Oldest first, the order the printed heading promises. The first change has no endpoint, which
  // covers the "-" cell.
  d.path_history = {
      {seconds(50), "direct", "relay(alpha)", "", "authenticated frame through the relay"},
      {seconds(45), "relay(alpha)", "direct", "198.51.100.9:40000", "authenticated direct frame"}};
  return d;
}

// A control server that knows one peer, gamma. The handlers capture this, so a Daemon must stay
// where it was built. Member order matters: path needs dir, and srv comes last so that it is built
// after, and destroyed before, the members its handlers use.
struct Daemon {
  TempDir dir{"velnctl-diag"};
  std::string path = dir.Sub("velnd.sock");
  // Counts the requests for gamma. Atomic because the server answers on another thread while the
  // test's own thread waits inside the command.
  std::atomic<int> asked{0};
  // The path gamma shows from the given request on.
  int relay_from = 1 << 30;
  // Set by the test before it runs the command; the handler copies it without a lock.
  status::NatReport nat;
  RunningServer srv{
      path,
      {.peer_detail = [this](std::string_view name) -> std::optional<status::PeerDetail> {
         // Unknown names return before the count, so they do not bring relay_from nearer. The
         // client sees this as the "no peer named" error.
         if (name != "gamma") return std::nullopt;
         status::PeerDetail d = gammaDetail();
         // The increment comes first, so requests count from 1: with relay_from at 3, requests 1
         // and 2 say direct and the third says relay(alpha). The default is too high for a test to
         // reach.
         if (++asked >= relay_from) d.peer.path = "relay(alpha)";
         return d;
       },
       .nat = [this] { return nat; }}};
};

TEST(DiagCommandTest, StatusOfOnePeerShowsCandidatesAndPathChanges) {
  Daemon dmn;
  CmdRun r = run(cmdStatus, {"-control", dmn.path, "gamma"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The values line up at column 17: the longest label, "last handshake:", has 15 characters and
  // two blanks follow it. "peer:" therefore gets 12 blanks.
  for (const char* want :
       {"peer:            gamma\n", "state:           up (ok)\n", "last handshake:  41s ago\n",
        "tx:              3/1KB\n", "  198.51.100.9:40000  confirmed   2s ago\n",
        "  192.0.2.3:51820     configured  1m30s ago\n",
        "  50s ago  direct -> relay(alpha)  -                   "
        "authenticated frame through the relay\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  r = run(cmdStatus, {"-json", "-control", dmn.path, "gamma"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The command decodes the reply and encodes it again, so a field lost in decoding would make
  // this differ from the directly encoded record.
  EXPECT_EQ(r.out, status::EncodePeerDetail(gammaDetail()) + "\n");

  r = run(cmdStatus, {"-control", dmn.path, "delta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no peer named \"delta\"\n");
  EXPECT_EQ(r.out, "");
  // Two names, and a name together with -nat, are both wrong use: status 2, unlike the 1 for a
  // peer the daemon does not know.
  for (std::vector<std::string> args : {std::vector<std::string>{"-control", dmn.path, "a", "b"},
                                        {"-nat", "-control", dmn.path, "gamma"}}) {
    r = run(cmdStatus, args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("error: status takes at most one argument, a peer's name"),
              std::string::npos)
        << r.err;
  }
}

TEST(DiagCommandTest, NatReportGivesTheVerdict) {
  Daemon dmn;
  // Two peers report the same address with different ports, 40001 and 40002, which is what leads
  // to the "changes the port per destination" verdict below.
  dmn.nat = {.listen_port = 51820,
             .observed = {{"203.0.113.5:40001", "public", seconds(3)},
                          {"203.0.113.5:40002", "public", seconds(4)}},
             .local = {"192.168.1.5:51820"},
             .mapped_endpoint = "203.0.113.5:51820"};
  CmdRun r = run(cmdStatus, {"-nat", "-control", dmn.path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "listen port: 51820\n"
            "observed by peers:\n"
            "  ENDPOINT           SCOPE   REPORTED\n"
            "  203.0.113.5:40001  public  3s ago\n"
            "  203.0.113.5:40002  public  4s ago\n"
            "local endpoints: 192.168.1.5:51820\n"
            "the NAT changes the port per destination\n"
            "port mapping: 203.0.113.5:51820\n");
  r = run(cmdStatus, {"-nat", "-json", "-control", dmn.path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, status::EncodeNatReport(dmn.nat) + "\n");
}

// Whether this process may open an ICMPv6 socket of either kind.
bool canPing() {
  // Tries the two kinds in the order ping does, so the test is skipped only where ping could not
  // open a socket either.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
  if (fd < 0) fd = ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(DiagCommandTest, PingPrintsEachReplyWithItsPathAndTheChange) {
  if (!canPing()) GTEST_SKIP() << "no ICMPv6 socket for this user";
  Daemon dmn;
  // gamma's overlay address is the loopback here, which always answers; its path turns to the
  // relay from the third request to the daemon on (the first is ping's own look-up).
  dmn.relay_from = 3;
  // The look-up is request 1, and each reply then asks once more: seq 1 is request 2 (direct), seq
  // 2 is request 3 (relay). The 0.05 second interval keeps the run short.
  CmdRun r = run(cmdPing, {"-c", "3", "-i", "0.05", "-control", dmn.path, "gamma"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("PING gamma (::1): path direct\n")) << r.out;
  EXPECT_NE(r.out.find("reply from gamma: seq=1 time="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ms path=direct\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("seq=2 time="), std::string::npos) << r.out;
  // The match spans the line break, so the change must be announced directly after the reply that
  // first showed the new path.
  EXPECT_NE(r.out.find(" ms path=relay(alpha)\npath changed: direct -> relay(alpha)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("3 sent, 3 received\n")) << r.out;

  // Ends at the look-up, before a socket is opened or a PING line written.
  r = run(cmdPing, {"-control", dmn.path, "delta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no peer named \"delta\"\n");
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // These fail before the daemon is asked, so the last two need no -control. "0" is below the
  // minimum count of 1, and "x" leaves the number parser with unread text.
  const Case cases[] = {
      {{"-control", dmn.path}, "error: ping takes exactly one argument"},
      {{"-c", "0", "gamma"}, "invalid value \"0\" for flag -c"},
      {{"-i", "x", "gamma"}, "invalid value \"x\" for flag -i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    r = run(cmdPing, c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace veln::velnctl
