// velnctl status and velnctl reload against a real control server in the same process (or, for
// the credential cases, in a process running as another user).
#include "status/status.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/cmd_run.h"
#include "cmd/velnctl/commands.h"
#include "control/protocol.h"
#include "control/server.h"
#include "control/socket_io.h"
#include "testing/control_server.h"
#include "testing/temp_dir.h"

namespace veln::velnctl {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FixedReplyServer;
using testing::RunningServer;

// A directory for sockets, removed at the end, reachable by the other users of the credential
// tests.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("velnctl-status") {}
};

// The cell of the table line under the column headed column in the header line (ASCII rows):
// from where the heading starts to the two blanks that end the cell.
std::string cell(const std::string& header, const std::string& line, const std::string& column) {
  // A first hit can lie inside another heading. With column RX it falls in LAST-RX, where the
  // character before it is '-', so the loop rejects it and moves on to the heading that follows a
  // blank.
  size_t start = header.find(column);
  // The heading as a whole word (RX, not the end of LAST-RX).
  while (start != std::string::npos && start > 0 && header[start - 1] != ' ') {
    // The search resumes one character further on, since starting at the same place would find the
    // rejected hit again and never end.
    start = header.find(column, start + 1);
  }
  // The marker text equals none of the expected cells, so a missing heading, or a line too short
  // to reach it, shows up as a readable mismatch instead of an out-of-range substr.
  if (start == std::string::npos || start >= line.size()) return "<no column " + column + ">";
  // One blank does not end a cell, because cells such as "quiet 1m2s" and "tx:0 rx:0 mtu:2"
  // contain single blanks. The last column may have no blanks after it; npos then takes the rest
  // of the line.
  size_t end = line.find("  ", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Splits on line feeds. A final line feed adds no empty element, so "a\nb\n" gives two lines and
// the size checks in the tests count exactly the header, the peer rows and the node line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(StatusCommandTest, PrintsTableInDaemonOrder) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  status::Status st;
  // tx_bytes is left at its default, which gives 3/0B in the TX column. 1536 received bytes become
  // 1536 / 1024 = 1KB, cut down and not rounded. A clamped count alone is enough to print the
  // drops cell, with zeros for tx and rx.
  st.peers.push_back({.name = "alpha",
                      .overlay = "fd8a:1b2c:3d4e:5f60:7182:93a4:b5c6:d7e8",
                      .pubkey = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=",
                      .state = "up",
                      .session_age = seconds(41),
                      .endpoint = "192.0.2.1:7000",
                      .last_recv_age = seconds(2),
                      .path = "direct",
                      .tx_pkts = 3,
                      .rx_pkts = 5,
                      .rx_bytes = 1536,
                      .tx_clamped = 2});
  // A peer without session, traffic, path or endpoint: those cells must come out as "-". The state
  // is the longest in its column, so it sets the width of STATE for both rows.
  st.peers.push_back({.name = "beta",
                      .overlay = "fd00::2",
                      .pubkey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=",
                      .state = "handshaking"});
  // The handler holds st by reference, so st must be declared before the server and thereby
  // outlive it. The same goes for dir, which holds the socket.
  RunningServer srv(path, {.snapshot = [&] { return st; }});
  CmdRun r = run(cmdStatus, {"-control", path});
  // The captured error text is attached to the check, so that a failing command explains itself in
  // the test log.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each column is as wide as its widest cell and two blanks apart from the next: a long state
  // or drop count does not push the columns after it out of line.
  EXPECT_EQ(
      r.out,
      "NAME   PUBKEY    STATE        PATH    OVERLAY                                  SESSION  "
      "LAST-RX  TX    RX     DROPS            ENDPOINT\n"
      "alpha  ABCDEFGH  up           direct  fd8a:1b2c:3d4e:5f60:7182:93a4:b5c6:d7e8  41s      "
      "2s       3/0B  5/1KB  tx:0 rx:0 mtu:2  192.0.2.1:7000\n"
      "beta   BBBBBBBB  handshaking  -       fd00::2                                  -        "
      "-        -     -      -                -\n");
}

// Each case travels the whole way: the peer is served by the daemon side, sent over the socket as
// JSON, decoded by the command and printed; the one cell of interest is then cut out of the table.
// A wrong value can therefore come from the encoding as well as from the formatting.
TEST(StatusCommandTest, ColumnFormats) {
  struct Case {
    const char* name;
    status::PeerStatus peer;
    const char* column;  // its heading
    const char* want;
  };
  using std::chrono::nanoseconds;
  // The age cases sit on the edges of fmtAge: 999 ms is above zero but has no whole second, hence
  // "0s" and not "-"; 3,600,900 ms is 3600 s, hence 1h0m0s; 100,000 s is 27 hours with 2800 s
  // left, which is 46m40s, as hours are not folded into days. In the traffic cases 2047 / 1024 is
  // cut to 1KB, while 1,572,864 / 1,048,576 is shown with one decimal as 1.5MB. Zero packets give
  // "-" even when bytes were counted.
  const Case cases[] = {
      {"age zero", {.session_age = nanoseconds(0)}, "SESSION", "-"},
      {"age under a second", {.session_age = milliseconds(999)}, "SESSION", "0s"},
      {"age seconds", {.session_age = seconds(45)}, "SESSION", "45s"},
      {"age minutes", {.session_age = seconds(90)}, "SESSION", "1m30s"},
      {"age hour with fraction", {.session_age = milliseconds(3'600'900)}, "SESSION", "1h0m0s"},
      {"age without days", {.last_recv_age = seconds(100'000)}, "LAST-RX", "27h46m40s"},
      {"traffic no bytes", {.tx_pkts = 3, .tx_bytes = 0}, "TX", "3/0B"},
      {"traffic no packets", {.tx_pkts = 0, .tx_bytes = 900}, "TX", "-"},
      {"traffic bytes", {.rx_pkts = 1, .rx_bytes = 1023}, "RX", "1/1023B"},
      {"traffic KB truncated", {.rx_pkts = 1, .rx_bytes = 2047}, "RX", "1/1KB"},
      {"traffic MB", {.rx_pkts = 2, .rx_bytes = 1'572'864}, "RX", "2/1.5MB"},
      {"traffic GB", {.tx_pkts = 7, .tx_bytes = uint64_t{1} << 30}, "TX", "7/1.0GB"},
      {"drops none", {}, "DROPS", "-"},
      {"drops clamped only", {.tx_clamped = 2}, "DROPS", "tx:0 rx:0 mtu:2"},
      {"drops acl", {.tx_drops = 1, .rx_drops = 2, .acl_drops = 3}, "DROPS", "tx:1 rx:2 acl:3"},
      {"short key shown whole", {.pubkey = "abc"}, "PUBKEY", "abc"},
      {"path dash", {.path = ""}, "PATH", "-"},
      {"relay path", {.path = "relay(alpha)"}, "PATH", "relay(alpha)"},
      {"up and heard from", {.state = "up", .health = "ok"}, "STATE", "up"},
      {"up but quiet", {.state = "up", .last_recv_age = seconds(62), .health = "quiet"}, "STATE",
       "quiet 1m2s"},
      {"no health word from the daemon", {.state = "up"}, "STATE", "up"},
      {"endpoint before candidates",
       {.endpoint = "192.0.2.1:7000", .candidates = {"198.51.100.1:7000"}}, "ENDPOINT",
       "192.0.2.1:7000"},
      {"candidates of a peer without endpoint",
       {.candidates = {"198.51.100.1:7000", "[2001:db8::5]:7000"}}, "ENDPOINT",
       "198.51.100.1:7000,[2001:db8::5]:7000"},
      {"no endpoint, no candidates", {}, "ENDPOINT", "-"},
  };
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  status::Status st;
  // One server answers all cases. It captures st by reference, so what the loop stores there is
  // what the next call gets back.
  RunningServer srv(path, {.snapshot = [&] { return st; }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole list, so no peer of an earlier case stays behind. The command of the
    // earlier case has returned by now, with its reply already received.
    st.peers = {c.peer};
    // The cases leave the name out because none of them is about it; it is filled in here on the
    // served copy.
    st.peers[0].name = "p";
    // The flag is written as one argument with '=' here, while other tests pass the path as a
    // separate argument, so both spellings are exercised.
    CmdRun r = run(cmdStatus, {"-control=" + path});
    ASSERT_EQ(r.code, 0) << r.err;
    auto ls = lines(r.out);
    // The header and one peer. There is no node line, because the node's counters and mapped
    // endpoint are left at their defaults. This has to be an ASSERT, since ls[1] is read right
    // after it.
    ASSERT_EQ(ls.size(), 2u) << r.out;
    EXPECT_EQ(cell(ls[0], ls[1], c.column), c.want) << r.out;
  }
}

TEST(StatusCommandTest, LongTextsWidenTheirColumn) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  status::Status st;
  // 13 characters, two of them outside ASCII: padding counts characters, not bytes.
  st.peers.push_back({.name = "abcdefghijk\xc3\xa9\xc3\xa9", .pubkey = "K", .state = "down"});
  // Three characters in five bytes. The letter after \xa9 must not be a hexadecimal digit, or the
  // compiler would read it as part of the escape.
  st.peers.push_back({.name = "\xc3\xa9t\xc3\xa9", .pubkey = "K", .state = "down"});
  RunningServer srv(path, {.snapshot = [&] { return st; }});
  CmdRun r = run(cmdStatus, {"-control", path});
  ASSERT_EQ(r.code, 0) << r.err;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 3u);
  // The widest name has 13 characters, so PUBKEY starts after 13 + 2 = 15 columns: NAME plus 11
  // blanks here, and the three-character name plus 12 blanks in the last row. Counting the 15
  // bytes of the long name instead would push the header two columns too far right.
  EXPECT_TRUE(ls[0].starts_with("NAME           PUBKEY  STATE")) << ls[0];
  EXPECT_TRUE(ls[1].starts_with("abcdefghijk\xc3\xa9\xc3\xa9  K       down")) << ls[1];
  EXPECT_TRUE(ls[2].starts_with("\xc3\xa9t\xc3\xa9            K       down")) << ls[2];
}

TEST(StatusCommandTest, NodeLine) {
  struct Case {
    const char* name;
    status::Status st;
    std::string want;
  };
  status::PeerStatus p{.name = "p", .pubkey = "K", .state = "down"};
  // The expected text is the complete output, so a counter at zero must leave no trace. The last
  // case gives the counters the values 1 to 7, all different, so that a label paired with the
  // wrong field or a change of order is noticed.
  const Case cases[] = {
      {"nothing to show, no peers", {}, "no peers configured\n"},
      {"only replay drops",
       {.node = {.replay_drops = 5}, .peers = {}},
       "no peers configured\nnode: replay-drops:5\n"},
      {"mapped endpoint and a sig drop",
       {.node = {.mapped_endpoint = "198.51.100.4:7000", .sig_drops = 1}, .peers = {}},
       "no peers configured\nnode: port-mapped:198.51.100.4:7000  sig-drops:1\n"},
      {"every counter",
       {.node = {.mac1_drops = 1,
                 .replay_drops = 2,
                 .sig_drops = 3,
                 .relay_drops = 4,
                 .relay_throttle_drops = 5,
                 .stale_index_drops = 6,
                 .handshake_rate_drops = 7},
        .peers = {}},
       "no peers configured\nnode: mac1-drops:1  replay-drops:2  sig-drops:3  relay-drops:4  "
       "relay-throttle-drops:5  stale-index-drops:6  handshake-rate-drops:7\n"},
  };
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  status::Status current;
  RunningServer srv(path, {.snapshot = [&] { return current; }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's handler reads current at each request, so this assignment alone switches the
    // daemon to the next case.
    current = c.st;
    CmdRun r = run(cmdStatus, {"-control", path});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.want);
  }
  // With peers the node line follows the table.
  current = {.node = {.stale_index_drops = 1}, .peers = {p}};
  CmdRun r = run(cmdStatus, {"-control", path});
  auto ls = lines(r.out);
  // The header, the peer's row and the node line, in that order.
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[2], "node: stale-index-drops:1");
}

// Runs python3 on the text; nullopt when python3 cannot be run.
std::optional<std::string> python(const std::string& text, const std::string& script,
                                  const TempDir& dir) {
  // The name is the same for each call, so a second call with the same directory overwrites the
  // text of the first.
  std::string file = dir.Sub("out.json");
  { std::ofstream(file) << text; }
  // The shell sees the script between single quotes, so the script must not contain one itself.
  // The file name is not quoted and must be free of blanks and shell characters. Standard error is
  // joined to the output, so a Python traceback appears in the comparison that fails.
  std::string cmd = "python3 -c '" + script + "' < " + file + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  // 127 is the shell's exit status for a command it cannot find. Other failures are not turned
  // into nullopt: their output goes back to the caller, where it does not match the expected text.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) return std::nullopt;
  return out;
}

TEST(StatusCommandTest, JsonIsReadByPythonWithKeysInOrder) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  status::Status st;
  st.node.mapped_endpoint = "198.51.100.4:7000";
  st.peers.push_back({.name = "<up&>",
                      .overlay = "fd00::1",
                      .pubkey = "K",
                      .state = "up",
                      .session_age = seconds(41),
                      .last_recv_age = seconds(2),
                      .path = "direct",
                      .health = "ok"});
  // No path and no health are set, which is why those two keys are missing from the second peer in
  // the expected output. An empty endpoint, by contrast, keeps its key.
  st.peers.push_back({.name = "down", .state = "down"});
  RunningServer srv(path, {.snapshot = [&] { return st; }});
  CmdRun full = run(cmdStatus, {"-json", "-control", path});
  ASSERT_EQ(full.code, 0) << full.err;
  // The whole document must sit on one line, because the script below parses its input line by
  // line.
  EXPECT_EQ(std::count(full.out.begin(), full.out.end(), '\n'), 1);
  EXPECT_TRUE(full.out.ends_with("\n"));
  EXPECT_NE(full.out.find("\\u003cup\\u0026\\u003e"), std::string::npos) << full.out;
  // The server still refers to st, so the second run gets a status without peers and without a
  // mapped endpoint; that key then disappears from the node object.
  st = {};
  CmdRun empty = run(cmdStatus, {"-json", "-control", path});
  ASSERT_EQ(empty.code, 0) << empty.err;

  // Each output line is one JSON document; print the keys of every object in the order read.
  const std::string script =
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    d = json.loads(line)\n"
      "    print(\",\".join(d))\n"
      "    print(\",\".join(d[\"node\"]))\n"
      "    for p in d[\"peers\"]: print(\",\".join(p))\n"
      "    print(d[\"peers\"][:1] and (d[\"peers\"][0][\"name\"], "
      "d[\"peers\"][0][\"session_age\"]))\n";
  // Both outputs end in a line feed, so joined together they are two lines and one Python run
  // checks them both.
  auto got = python(full.out + empty.out, script, dir);
  if (!got) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(*got,
            "node,peers\n"
            "mapped_endpoint,mac1_drops,replay_drops,sig_drops,relay_drops,relay_throttle_drops,"
            "stale_index_drops,handshake_rate_drops\n"
            "name,overlay,pubkey,state,session_age,endpoint,last_recv_age,path,tx_pkts,tx_bytes,"
            "rx_pkts,rx_bytes,tx_drops,rx_drops,acl_drops,tx_clamped,health,last_handshake_age,"
            "candidates,rtt\n"
            "name,overlay,pubkey,state,session_age,endpoint,last_recv_age,tx_pkts,tx_bytes,"
            "rx_pkts,rx_bytes,tx_drops,rx_drops,acl_drops,tx_clamped,last_handshake_age,"
            "candidates,rtt\n"
            "(\'<up&>\', 41000000000)\n"
            "node,peers\n"
            "mac1_drops,replay_drops,sig_drops,relay_drops,relay_throttle_drops,stale_index_drops,"
            "handshake_rate_drops\n"
            "[]\n");
}

TEST(StatusCommandTest, Failures) {
  TempDir dir;
  std::string missing = dir.Sub("missing.sock");
  CmdRun r = run(cmdStatus, {"-control", missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: cannot reach velnd at " + missing + ": control: connect " + missing +
                ": no such file or directory\nis velnd running (and is -control correct)?\n");

  // An error object is the daemon refusing the request, not an empty status.
  std::string refusing = dir.Sub("refusing.sock");
  {
    // This server answers with the given text, so a refusal can be tested without a second user.
    // The enclosing block ends it before the next part begins.
    FixedReplyServer srv(refusing, "{\"error\":\"access denied\"}\n");
    r = run(cmdStatus, {"-control", refusing});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: access denied\n");
    // With -json a refusal must still leave standard output empty, so that a program reading it
    // does not take the error object for a status.
    r = run(cmdStatus, {"-json", "-control", refusing});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: access denied\n");
  }

  std::string garbled = dir.Sub("garbled.sock");
  {
    // Valid JSON without an error entry, but of the wrong shape: it passes ReplyError and is
    // rejected by StatusFromJson. The command reports that through the same message as a failed
    // connection, with the decoder's text in the middle.
    FixedReplyServer srv(garbled, "{\"peers\":7}\n");
    r = run(cmdStatus, {"-control", garbled});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: cannot reach velnd at " + garbled +
                         ": status: \"peers\" must be an array\nis velnd running (and is -control "
                         "correct)?\n");
  }

  // Fails in flag parsing, before a socket is touched, hence exit code 2 and not 1. The default
  // path in the listing depends on VELN_CONTROL, so the expected text holds only when that
  // variable is unset or empty while the test runs.
  r = run(cmdStatus, {"-bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "flag provided but not defined: -bogus\n"
            "Usage of status:\n"
            "  -control string\n"
            "    \tvelnd control socket path (VELN_CONTROL sets the default) (default \"" +
            std::string(control::kDefaultPath) + "\")\n"
            "  -json\n"
            "    \tprint the status as JSON instead of a table\n"
            "  -nat\n"
            "    \tshow this node's endpoints as its peers see them and what that says of its NAT\n");
  // -h is a request for help, answered on standard output.
  r = run(cmdReload, {"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "usage: velnctl reload [-control <socket>]\n\n"
            "make the running daemon read its configuration again\n\nflags:\n"
            "  -control string\n"
            "    \tvelnd control socket path (VELN_CONTROL sets the default) (default \"" +
            std::string(control::kDefaultPath) + "\")\n");
}

// Sets an environment variable for the life of the object (unset when value is null).
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // string literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may no longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found. A variable that did not exist before is removed again
  // and not left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after someone else has changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // No value means the variable was unset, which is kept apart from a variable set to the empty
  // string.
  std::optional<std::string> old_;
};

// The socket comes from -control, else from VELN_CONTROL (when not empty), else the default.
TEST(ControlPathTest, FlagThenEnvironmentThenDefault) {
  TempDir dir;
  const std::string served = dir.Sub("velnd.sock");
  const std::string missing = dir.Sub("missing.sock");
  // The summary serves as the mark of this server: "no change" on standard output shows that the
  // command reached the served socket.
  RunningServer srv(served, {.reload = [] { return base::Result<std::string>("no change"); }});
  // The message names the path that was tried, so a failed call also shows which of the sources
  // supplied it.
  auto notReached = [](const std::string& path) {
    return "error: reload failed: control: connect " + path + ": no such file or directory\n";
  };
  struct Case {
    const char* name;
    // nullopt removes the variable for the case; an empty string would set it to nothing.
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string reached;  // the path the command talks to
  };
  const Case cases[] = {
      {"environment used without the flag", served, {}, served},
      {"flag wins over the environment", missing, {"-control", served}, served},
      {"flag wins, pointing nowhere", served, {"-control", missing}, missing},
      {"environment pointing nowhere", missing, {}, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so each case starts from the environment the test was
    // started with.
    ScopedEnv env("VELN_CONTROL", c.env ? c.env->c_str() : nullptr);
    CmdRun r = run(cmdReload, c.args);
    if (c.reached == served) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "no change\n");
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, notReached(c.reached));
    }
  }
  // Set but empty counts as unset: the default path, which the listing shows as well.
  ScopedEnv empty("VELN_CONTROL", "");
  // The help listing shows the path that would be used and returns without connecting, so the
  // check does not depend on whether something listens at the default path.
  CmdRun r = run(cmdStatus, {"-h"});
  EXPECT_NE(r.out.find("(default \"" + std::string(control::kDefaultPath) + "\")"),
            std::string::npos)
      << r.out;
  // Stacked on the object above. The two are destroyed in reverse order: this one restores the
  // empty value, then the other restores what was there before the test.
  ScopedEnv set("VELN_CONTROL", served.c_str());
  r = run(cmdStatus, {"-h"});
  EXPECT_NE(r.out.find("(default \"" + served + "\")"), std::string::npos) << r.out;
}

TEST(ReloadCommandTest, SummaryOrFailure) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  {
    // A server without a reload handler answers with an error, which the command must report as a
    // failure with nothing on standard output.
    RunningServer srv(path, {});
    CmdRun r = run(cmdReload, {"-control", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: reload failed: reload not supported\n");
  }
  {
    // Uses the same socket path as the block above, which is possible because that server is gone
    // once its block ends.
    RunningServer srv(path, {.reload = [] { return base::Result<std::string>("1 peer added"); }});
    CmdRun r = run(cmdReload, {"-control", path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "1 peer added\n");
  }
  {
    // A refusal without an error text. The command must still fail, even though the message after
    // the colon is empty.
    FixedReplyServer srv(dir.Sub("quiet.sock"), "{\"ok\":false}\n");
    CmdRun r = run(cmdReload, {"-control", dir.Sub("quiet.sock")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: reload failed: \n");
  }
  std::string missing = dir.Sub("missing.sock");
  CmdRun r = run(cmdReload, {"-control", missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: reload failed: control: connect " + missing + ": no such file or directory\n");
}

#ifdef VELNCTL_BIN
// The real binary, run by another user against a daemon running as root: refused, exit 1.
TEST(StatusCommandTest, OtherUserGetsAccessDenied) {
  // Switching to another user with runuser takes root, and root is also the user the daemon side
  // must run as for this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run velnctl as another user";
  if (std::system("command -v runuser >/dev/null 2>&1") != 0) GTEST_SKIP() << "no runuser";
  TempDir dir;
  // The build tree may lie under a directory that nobody cannot enter: a copy here is run.
  const std::string bin = dir.Sub("velnctl");
  ASSERT_TRUE(fs::copy_file(VELNCTL_BIN, bin));
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  // Tries the copy as nobody before the real check. Otherwise a directory or file that user cannot
  // use would look like a wrong answer from velnctl.
  if (std::system(("runuser -u nobody -- test -x " + bin).c_str()) != 0) {
    GTEST_SKIP() << "a copy of velnctl in " << bin << " is not executable by nobody";
  }
  std::string path = dir.Sub("velnd.sock");
  RunningServer srv(path, {.snapshot = [] { return status::Status{}; }});
  // Let the connection reach the server's own check instead of stopping at the file mode.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  std::string errfile = dir.Sub("err.txt");
  // Both output forms must be refused alike. The blank after -json separates it from -control,
  // which follows directly in the command line.
  for (const char* flags : {"", "-json "}) {
    SCOPED_TRACE(flags);
    std::string cmd = "runuser -u nobody -- " + bin + " status " + flags +
                      "-control " + path + " >" + dir.Sub("out.txt") + " 2>" + errfile;
    // The result is a wait status and not an exit code, so it is first checked for a normal exit
    // and then unpacked. runuser passes on the exit code of the command it ran.
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // The redirection truncates the file on each pass, so it holds the error text of this run
    // alone.
    std::ifstream in(errfile);
    std::string err((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(err, "error: access denied\n");
  }
  // Root is served.
  CmdRun r = run(cmdStatus, {"-control", path});
  // The same server answers this call, made within the test process, so the refusals above were
  // caused by the calling user and not by a daemon that serves nobody.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "no peers configured\n");
}
#endif

}  // namespace
}  // namespace veln::velnctl
