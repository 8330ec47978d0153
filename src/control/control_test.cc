/*
 * Checks the control socket from both ends. Most server tests start one on a socket in a fresh
 * temporary directory, then talk to it through raw sockets, which show the exact reply bytes and
 * skip the client's check of the server, through the client functions, or both. The protocol tests
 * work on strings and JSON values alone. Tests about user ids fork children that switch to another
 * id, as caller or as server, and send their result back through a pipe; those tests are skipped
 * unless run as root.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "control/protocol.h"
#include "control/server.h"
#include "control/socket_io.h"
#include "status/json.h"
#include "testing/control_server.h"
#include "testing/temp_dir.h"

namespace veln::control {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using testing::RunningServer;

// Two different ids, neither of them root, so that a test can have a server, an unrelated caller
// and root all distinct. setgid and setuid take plain numbers, so no account has to exist for
// them.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

// A directory for sockets, removed at the end, reachable by the other users of the credential
// tests.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("veln-control") {}
};

// Builds the same value on each call, so a server in a forked child and the test in the parent can
// each make their own copy and compare equal. The angle brackets in the peer name make the JSON
// escaping visible in the encoded text.
status::Status sampleStatus() {
  status::Status s;
  s.node.mapped_endpoint = "203.0.113.9:7000";
  s.node.relay_drops = 4;
  status::PeerStatus p;
  p.name = "b<e>ta";
  p.state = "up";
  p.path = "relay(alpha)";
  p.session_age = std::chrono::seconds(41);
  p.tx_pkts = 3;
  s.peers.push_back(p);
  return s;
}

// Connects with a plain blocking socket, no credential check.
int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = UnixAddr(path);
  // The order of the conditions matters: connect runs only with a valid descriptor, and addr is
  // dereferenced only once it is known to hold an address.
  if (fd < 0 || !addr ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Keeps a test from hanging on a server that never answers. It must stay well above
  // kRequestTimeout, or the silent-client test would measure this limit instead of the server's.
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    // An error, including the receive timeout, ends the loop just as end of stream does. Callers
    // get whatever arrived before it, so a cut-off reply shows up as a text mismatch.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends bytes (optionally closing the sending side) and returns everything the server wrote.
std::string rawExchange(const std::string& path, std::string_view bytes, bool shut_write) {
  int fd = rawConnect(path);
  // The failure is returned in place of a reply, so it appears in the caller's comparison and also
  // passes through the pipe of asUser.
  if (fd < 0) return "<connect failed: " + std::string(std::strerror(errno)) + ">";
  if (!bytes.empty()) {
    // A server that refuses the caller may close before the request is written; the reply
    // is still there to read.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Closes only the sending direction: the server sees the end of the request even without a line
  // feed, while the reply can still be read here.
  if (shut_write) ::shutdown(fd, SHUT_WR);
  std::string out = readToEnd(fd);
  ::close(fd);
  return out;
}

// Runs fn in a child process under the given user id; returns what it wrote to the pipe.
std::string asUser(uid_t uid, const std::function<std::string()>& fn) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  // The child works on a copy of the parent's memory: fn can use captured variables, but what it
  // changes is lost, and only the returned string gets back. Leaving through _exit skips
  // destructors and exit handlers, so the child does not tear down servers and directories that
  // belong to the parent.
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    // The group goes first, because a process that has given up root may no longer change to an
    // arbitrary group.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      out = "<setuid failed>";
    } else {
      out = fn();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // A pipe reports end of stream only when no writer is left, so the parent has to close its own
  // write end before this. Reading before waitpid also lets the child write more than the pipe can
  // hold without both sides waiting for each other.
  std::string out = readToEnd(p[0]);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test go on.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users"

// Blanks go from both ends only, multi-byte white space included. Inner blanks and capitals stay,
// so "status extra" and "STATUS" are passed on unchanged and later match no known request.
TEST(ProtocolTest, RequestWordTrimsWhiteSpaceOnly) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  const Case cases[] = {
      {"status\n", "status"},
      {"  reload\r\n", "reload"},
      {"\t\v\fcandidates \n", "candidates"},
      {"\xc2\xa0status\xe3\x80\x80", "status"},
      {"status extra\n", "status extra"},
      {"\n", ""},
      {"STATUS", "STATUS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RequestWord(c.line), c.want);
  }
}

// Exactly one blank separates the word from the name, and the name itself may hold no blank or
// control character. With "peer  beta" the second blank would belong to the name, so the request
// is refused rather than trimmed.
TEST(ProtocolTest, PeerRequestTakesOneNameAfterOneBlank) {
  struct Case {
    std::string_view word;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"peer beta", "beta"},
      {"peer b\xc3\xa9ta-2", "b\xc3\xa9ta-2"},
      {"peer", std::nullopt},
      {"peer ", std::nullopt},
      {"peer  beta", std::nullopt},
      {"peer beta gamma", std::nullopt},
      {"peer be\tta", std::nullopt},
      {"peer be\x7fta", std::nullopt},
      {"peerbeta", std::nullopt},
      {"Peer beta", std::nullopt},
      {"status beta", std::nullopt},
      // Only well-formed UTF-8: the name is echoed in a JSON reply.
      {"peer b\x99\x8b", std::nullopt},
      {"peer b\xc3", std::nullopt},
      {"peer \xc0\xaf", std::nullopt},
      {"peer \xed\xa0\x80", std::nullopt},
      {"peer \xf4\x90\x80\x80", std::nullopt},
      {"peer \xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(PeerRequest(c.word), c.want);
  }
  // What the client builds must be what the server takes apart again.
  EXPECT_EQ(PeerRequest(PeerRequestWord("gamma")), "gamma");
  // The limit lies between these two: a name of 255 bytes is accepted, one of 256 is not.
  EXPECT_EQ(PeerRequest("peer " + std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(PeerRequest("peer " + std::string(256, 'a')), std::nullopt);
  // The name is quoted twice. The message first turns x"y into "x\"y", then the JSON encoding
  // escapes the quotes and the backslash of that text once more.
  EXPECT_EQ(status::Dump(NoSuchPeerReply("x\"y")), R"({"error":"no peer named \"x\\\"y\""})");
}

TEST(ProtocolTest, ReplyObjects) {
  EXPECT_EQ(status::Dump(AccessDeniedReply()), R"({"error":"access denied"})");
  EXPECT_EQ(status::Dump(UnknownRequestReply()), R"({"error":"unknown request"})");
  EXPECT_EQ(status::Dump(ReloadUnsupportedReply()),
            R"({"error":"reload not supported","ok":false})");
  EXPECT_EQ(status::Dump(ReloadReplyJson(std::string("peers: 2 added <ok>"))),
            R"({"ok":true,"summary":"peers: 2 added \u003cok\u003e"})");
  EXPECT_EQ(status::Dump(ReloadReplyJson(base::Fail("config: bad & worse"))),
            R"({"error":"config: bad \u0026 worse","ok":false})");
}

TEST(ProtocolTest, ReloadReplyAndReplyErrorDecoding) {
  // Unknown members are ignored and a missing "error" reads as empty text. An "ok" of the wrong
  // type, below, is a decoding error and is not taken for false.
  auto r = ReloadReplyFromJson(nlohmann::ordered_json::parse(R"({"ok":false,"extra":1})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "");
  auto bad = ReloadReplyFromJson(nlohmann::ordered_json::parse(R"({"ok":"yes"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "control: \"ok\" must be a boolean");

  EXPECT_EQ(ReplyError(nlohmann::ordered_json::parse(R"({"error":"access denied"})")),
            "access denied");
  // A member that is not a string is given as its JSON text, so a malformed error still counts as
  // one. An object without the member, or an array even with such an object inside, is no error;
  // candidate lists arrive as arrays.
  EXPECT_EQ(ReplyError(nlohmann::ordered_json::parse(R"({"error":3})")), "3");
  EXPECT_EQ(ReplyError(nlohmann::ordered_json::parse(R"({"node":{}})")), std::nullopt);
  EXPECT_EQ(ReplyError(nlohmann::ordered_json::parse(R"([{"error":"x"}])")), std::nullopt);
}

TEST(ServerTest, AnswersEachRequestWithOneLineThenEndOfStream) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  status::Status st = sampleStatus();
  int reloads = 0;
  RunningServer srv(path, {.snapshot = [&] { return st; },
                           .candidates = [] { return std::vector<status::CandidateStatus>{}; },
                           .reload = nullptr});
  const std::string status_line = status::EncodeStatus(st) + "\n";
  // The expected line comes from the same encoder the replies are checked against, so this makes
  // sure separately that the escaping really happened.
  ASSERT_NE(status_line.find("b\\u003ce\\u003eta"), std::string::npos);
  struct Case {
    const char* name;
    std::string send;
    bool shut_write;
    std::string want;
  };
  // A request ends at the first line feed or when the sending side closes, and both forms must get
  // the same answer. Unknown and empty lines get an error object, while a connection closed
  // without a byte gets nothing at all.
  const std::vector<Case> cases = {
      {"status", "status\n", false, status_line},
      {"status without line feed, sending side closed", "status", true, status_line},
      {"candidates", "candidates\n", false, "[]\n"},
      {"capitals", "STATUS\n", false, "{\"error\":\"unknown request\"}\n"},
      {"extra word", "status now\n", false, "{\"error\":\"unknown request\"}\n"},
      {"empty line", "\n", false, "{\"error\":\"unknown request\"}\n"},
      {"reload without operation", "  reload\r\n", false,
       "{\"error\":\"reload not supported\",\"ok\":false}\n"},
      {"only the first line counts", "status\ncandidates\n", false, status_line},
      {"closed without a byte", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rawExchange(path, c.send, c.shut_write), c.want);
  }
  EXPECT_EQ(reloads, 0);
}

TEST(ServerTest, ReloadRepliesWithSummaryOrError) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  bool fail = false;
  RunningServer srv(
      path,
      {.snapshot = nullptr, .candidates = nullptr, .reload = [&]() -> base::Result<std::string> {
         // The flag is read on each reload, so setting it between exchanges turns the same running
         // server from success to failure.
         if (fail) return base::Fail("config: peers[1]: bad key");
         return std::string("reloaded: 1 added, 0 removed");
       }});
  EXPECT_EQ(rawExchange(path, "reload\n", false),
            "{\"ok\":true,\"summary\":\"reloaded: 1 added, 0 removed\"}\n");
  auto summary = Reload(path);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, "reloaded: 1 added, 0 removed");

  fail = true;
  EXPECT_EQ(rawExchange(path, "reload\n", false),
            "{\"error\":\"config: peers[1]: bad key\",\"ok\":false}\n");
  auto err = Reload(path);
  ASSERT_FALSE(err);
  // The daemon's text arrives bare, without a "control:" prefix, because Reload passes the reply's
  // error on as it is.
  EXPECT_EQ(err.error().text(), "config: peers[1]: bad key");

  // Empty handlers answer empty values.
  EXPECT_EQ(rawExchange(path, "candidates\n", false), "[]\n");
  // A server without a snapshot handler must still send a status that decodes to the default
  // value.
  auto st = Status(path);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, status::Status{});
}

TEST(ServerTest, ClientReadsStatusAndCandidates) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  std::vector<status::CandidateStatus> cands = {
      {.name = "e", .pubkey = "k", .overlay = "fd00::5", .introducers = {"b", "d"}}};
  RunningServer srv(path, {.snapshot = sampleStatus, .candidates = [&] { return cands; }});
  auto st = Status(path);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, sampleStatus());
  auto c = Candidates(path);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, cands);
  // Call succeeds here although the daemon refused the word: the error object is a well-formed
  // reply, and only ReplyError tells it from an answer.
  auto unknown = Call(path, "bogus");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(ReplyError(*unknown), "unknown request");
}

TEST(ServerTest, ClientReadsPeerDetailAndNatReport) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  status::PeerDetail beta;
  beta.peer.name = "beta";
  beta.peer.path = "direct";
  beta.endpoints = {{"192.0.2.2:51820", "confirmed", std::chrono::seconds(3)}};
  beta.path_history = {{std::chrono::seconds(9), "relay(alpha)", "direct", "192.0.2.2:51820",
                        "authenticated direct frame"}};
  status::NatReport nat{.listen_port = 51820,
                        .observed = {{"203.0.113.5:51820", "public", std::chrono::seconds(1)}},
                        .local = {"192.168.1.5:51820"},
                        .mapped_endpoint = ""};
  // Records each name that gets as far as the handler, which lets the test show below that
  // malformed requests were stopped earlier.
  std::vector<std::string> asked;
  RunningServer srv(path, {.snapshot = sampleStatus,
                           .peer_detail =
                               [&](std::string_view name) -> std::optional<status::PeerDetail> {
                             asked.emplace_back(name);
                             if (name == "beta") return beta;
                             // An empty result from the handler becomes the "no peer named" error
                             // on the client's side.
                             return std::nullopt;
                           },
                           .nat = [&] { return nat; }});
  auto d = PeerDetail(path, "beta");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, beta);
  auto missing = PeerDetail(path, "delta");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no peer named \"delta\"");
  auto n = NatReport(path);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, nat);
  // A malformed peer request reaches no handler; the older words answer as before.
  for (const char* word : {"peer", "peer  beta", "peer beta x"}) {
    auto r = Call(path, word);
    ASSERT_TRUE(r);
    EXPECT_EQ(ReplyError(*r), "unknown request") << word;
  }
  // Just the two well-formed requests are recorded; the three malformed words left no trace.
  EXPECT_EQ(asked, (std::vector<std::string>{"beta", "delta"}));
  auto st = Status(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, sampleStatus());
}

TEST(ServerTest, SilentClientIsCutOffWithoutReply) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  RunningServer srv(path, {.snapshot = sampleStatus});
  // Taken before connecting, so the elapsed time covers the server's whole wait. The client sends
  // nothing and keeps both directions open, which leaves the server's deadline as the only thing
  // that ends the exchange.
  auto start = steady_clock::now();
  EXPECT_EQ(rawExchange(path, "", /*shut_write=*/false), "");
  // The server cannot have given up before its request deadline.
  EXPECT_GE(steady_clock::now() - start, kRequestTimeout - std::chrono::milliseconds(50));
  // And it serves the next client afterwards.
  EXPECT_EQ(rawExchange(path, "candidates\n", false), "[]\n");
}

TEST(ServerTest, ClientsAreServedOneAfterTheOther) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  RunningServer srv(path, {.snapshot = [&] {
                      // The count goes up on entry and down on exit. If two snapshots overlapped,
                      // the second would see 2 and most would keep it; served one by one, each
                      // sees 1.
                      int now = ++active;
                      most = std::max(most.load(), now);
                      // Holds each request long enough for the other clients to arrive while it is
                      // still being served; without the wait they might never compete.
                      std::this_thread::sleep_for(std::chrono::milliseconds(200));
                      --active;
                      ++served;
                      return sampleStatus();
                    }});
  const std::string want = status::EncodeStatus(sampleStatus()) + "\n";
  std::vector<std::thread> clients;
  // Sized before the threads start, so the elements never move and each thread writes to its own
  // one without a lock. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> got(3);
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] { got[i] = rawExchange(path, "status\n", false); });
  }
  for (auto& t : clients) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
  EXPECT_EQ(served, 3);
  EXPECT_EQ(most, 1);
}

TEST(ServerTest, CloseCutsRequestShortAndRemovesSocket) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  // Uses Server directly so that Listen, Serve and Close can be called at chosen moments.
  Server server(path, {.snapshot = sampleStatus}, nullptr);
  // Close before listening does nothing.
  EXPECT_TRUE(server.Close());
  ASSERT_TRUE(server.Listen());
  // Serve blocks, so it gets its own thread. Listen has already returned, so the connect below
  // finds a listener even if this thread has not run yet. The join further down ends only if Close
  // makes Serve return.
  std::thread serve([&] { server.Serve(); });

  int fd = rawConnect(path);
  ASSERT_GE(fd, 0);
  auto start = steady_clock::now();
  // Let the server take the connection and start waiting for the request line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server.Close());
  EXPECT_EQ(readToEnd(fd), "");
  // Cut short, not timed out: well inside the two-second request deadline.
  EXPECT_LT(steady_clock::now() - start, kRequestTimeout);
  ::close(fd);
  serve.join();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(server.Close());  // a second call does nothing

  auto st = Status(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "control: connect " + path + ": no such file or directory");
}

TEST(ServerTest, ReplacesStaleSocketWithPrivateOne) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  {
    // A socket file left behind by a process that died.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // the same trace as a process that died. With the mask at 022 the file's mode is wider than
    // 0600, so the mode checked later cannot be left over from it.
    auto addr = UnixAddr(path);
    ASSERT_TRUE(addr);
    ::umask(022);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(path));
  RunningServer srv(path, {.snapshot = sampleStatus});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // umask returns the mask in force before the call, so setting 022 again is also how the current
  // value is read.
  EXPECT_EQ(::umask(022), 022u) << "the process's file-creation mask must be restored";
  auto got = Status(path);
  ASSERT_TRUE(got) << got.error().text();
}

TEST(ServerTest, ListenErrorsAndOtherFilesLeftAlone) {
  TempDir dir;
  std::string file = dir.Sub("veln.toml");
  { std::ofstream(file) << "name = \"alpha\"\n"; }
  std::string link = dir.Sub("link.sock");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // A link to nothing is a case of its own: a check that follows links would find no file here,
  // and the path would look free.
  std::string dangling = dir.Sub("dangling.sock");
  ASSERT_EQ(::symlink(dir.Sub("nowhere").c_str(), dangling.c_str()), 0);
  // Neither the file nor a link (followed or not) is removed or replaced.
  for (const std::string& path : {file, link, dangling}) {
    SCOPED_TRACE(path);
    Server over_file(path, {}, nullptr);
    auto st = over_file.Listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "control: listen " + path + ": file exists and is not a socket (left alone)");
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "name = \"alpha\"\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dangling));
  // Nothing may have been created through the dangling link either.
  EXPECT_FALSE(fs::exists(dir.Sub("nowhere")));

  // Several levels are missing here, and that is an error. A single missing directory is created
  // instead, as CreatesMissingDirectoryReadableByAll shows.
  std::string missing = dir.Sub("no/such/dir/velnd.sock");
  Server in_missing(missing, {}, nullptr);
  auto st = in_missing.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "control: listen " + missing + ": no such file or directory");

  // A name of 200 characters does not fit into the path field of a unix socket address. Create
  // reports this already, before any attempt to listen.
  std::string longpath = dir.Sub(std::string(200, 'x'));
  auto created = Server::Create(longpath, {}, nullptr);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "control: listen " + longpath + ": socket path too long");
}

// A second server on the path of a running one is refused and leaves the socket to it, also
// when it is closed; a socket replaced behind a server's back is not removed by its Close.
TEST(ServerTest, SocketOfALiveServerIsNotTakenOver) {
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  RunningServer first(path, {.snapshot = sampleStatus});
  {
    Server second(path, {}, nullptr);
    auto st = second.Listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "control socket " + path + " is in use by another velnd");
    // Closing a server whose Listen failed succeeds and has to leave the file alone; the status
    // call after this block would fail otherwise.
    EXPECT_TRUE(second.Close());
  }
  auto got = Status(path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->peers.size(), 1u);

  // The first server's file disappears and a third server binds the path afresh; closing the
  // first one must not remove the third one's socket.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // This server has no handlers and reports no peers, while the first reports one. The number of
  // peers therefore tells which of the two answered.
  RunningServer third(path, {});
  // The path is the same but the socket file behind it is new, so a removal that went by the path
  // alone would delete the third server's socket.
  first.Stop();
  ASSERT_TRUE(fs::is_socket(path));
  got = Status(path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->peers.empty()) << "answered by the wrong server";
  third.Stop();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ServerTest, CreatesMissingDirectoryReadableByAll) {
  TempDir dir;
  std::string sub = dir.Sub("run");
  std::string path = sub + "/velnd.sock";
  // Under this mask an ordinary 0755 creation would come out as 0700, so finding 0755 below shows
  // that the mode does not depend on the caller's mask.
  mode_t old_mask = ::umask(077);
  {
    RunningServer srv(path, {.snapshot = sampleStatus});
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    auto got = Status(path);
    ASSERT_TRUE(got) << got.error().text();
  }
  // An existing directory keeps its mode.
  ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
  {
    RunningServer srv(path, {});
    struct stat st {};
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    // The server would have given a directory of its own making 0755; 0700 shows that it did not
    // touch this one.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(CredentialsTest, DefaultPath) {
  EXPECT_EQ(DefaultPath(nullptr), kDefaultPath);
  EXPECT_EQ(DefaultPath(""), kDefaultPath);
#ifndef __APPLE__
  EXPECT_EQ(kDefaultPath, "/run/veln/velnd.sock");  // the path the service unit names
#endif
  EXPECT_EQ(DefaultPath("/srv/veln/ctl.sock"), "/srv/veln/ctl.sock");
}

TEST(CredentialsTest, CheckServerRule) {
  TempDir dir;
  std::string sock = dir.Sub("velnd.sock");
  struct Case {
    const char* name;
    uid_t server;
    uid_t caller;
    bool ok;
  };
  // The ids are plain arguments, so this runs without root. The first three cases are settled by
  // comparing ids; only the last, with caller 0, goes on to examine the directory.
  const Case cases[] = {
      {"root server", 0, 1000, true},
      {"own server", 1000, 1000, true},
      {"other user's server", 1001, 1000, false},
      // The temporary directory belongs to the caller, not to 1001.
      {"root caller, server not owning the directory", 1001, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckServer(sock, c.server, c.caller);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "control: refusing " + sock + ": served by user id " +
                                       std::to_string(c.server) + ", not by root or by user id " +
                                       std::to_string(c.caller));
    }
  }
}

TEST(CredentialsTest, OtherUserIsDenied) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  std::string path = dir.Sub("velnd.sock");
  RunningServer srv(path, {.snapshot = sampleStatus});
  // The socket file's mode would already stop another user at connect; open it up so that the
  // check on the connection itself is what is tested.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(asUser(kNobody, [&] { return rawExchange(path, "status\n", false); }),
            "{\"error\":\"access denied\"}\n");
  // The server runs as root, so the client's own check accepts it. The text therefore comes from
  // the server's refusal, even though the server may close before the request is written.
  EXPECT_EQ(asUser(kNobody,
                   [&] {
                     auto st = Status(path);
                     return st ? std::string("served") : st.error().text();
                   }),
            "access denied");
  // Root is served.
  EXPECT_EQ(rawExchange(path, "candidates\n", false), "[]\n");
}

// A server running as another user in a child process, killed at the end.
class ForeignServer {
 public:
  ForeignServer(uid_t uid, const std::string& path) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // The pipe reports readiness: the child writes one byte once it listens and the socket is open
    // to all users. If it exits earlier, its write end closes and the parent's read returns 0,
    // leaving ready_ false instead of hanging.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      // The switch comes before Listen, so that the socket file and the listening socket belong to
      // uid and not to root.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      Server srv(path, {.snapshot = sampleStatus}, nullptr);
      if (!srv.Listen()) ::_exit(1);
      ::chmod(path.c_str(), 0666);  // let every test user connect
      (void)!::write(p[1], "1", 1);
      ::close(p[1]);
      srv.Serve();
      ::_exit(0);
    }
    ::close(p[1]);
    char c = 0;
    ready_ = ::read(p[0], &c, 1) == 1;
    ::close(p[0]);
  }
  ~ForeignServer() {
    // A failed fork leaves -1 in pid_, and kill with -1 would signal every process this one is
    // allowed to signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// For id 0 the call runs in this process, which relies on the test itself running as root. For
// other ids it runs in a child, and since only text comes back from there, the status is compared
// inside fn.
std::string statusAs(uid_t uid, const std::string& path) {
  auto fn = [&] {
    auto st = Status(path);
    if (!st) return st.error().text();
    return *st == sampleStatus() ? std::string("served") : std::string("wrong status");
  };
  return uid == 0 ? fn() : asUser(uid, fn);
}

std::string refusal(const std::string& path, uid_t server, uid_t caller) {
  return "control: refusing " + path + ": served by user id " + std::to_string(server) +
         ", not by root or by user id " + std::to_string(caller);
}

TEST(CredentialsTest, ClientRefusesServerOfAnotherUser) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  // A directory anyone may create sockets in, like /tmp.
  std::string shared = dir.Sub("shared");
  ASSERT_TRUE(fs::create_directory(shared));
  // Set by chmod because the mode given at creation is cut by the process's mask. Write permission
  // for all is what lets the other user place a socket here.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::string path = shared + "/velnd.sock";
  ForeignServer squatter(kNobody, path);
  ASSERT_TRUE(squatter.ready());

  // Root refuses because the directory belongs to root, who created it, and not to the user
  // serving the socket.
  EXPECT_EQ(statusAs(0, path), refusal(path, kNobody, 0));
  EXPECT_EQ(statusAs(kOtherUser, path), refusal(path, kNobody, kOtherUser));
  // The same socket serves its own user, which shows that the refusals come from the id check and
  // not from a server that cannot be reached.
  EXPECT_EQ(statusAs(kNobody, path), "served");
  auto reload = Reload(path);
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().text(), refusal(path, kNobody, 0));
}

TEST(CredentialsTest, RootAcceptsServiceAccountInItsPrivateDirectory) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  std::string run = dir.Sub("run");
  ASSERT_TRUE(fs::create_directory(run));
  // Ownership by the serving user and no write permission for group or others are the two
  // conditions root's exception sets for the directory itself.
  ASSERT_EQ(::chown(run.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  std::string path = run + "/velnd.sock";
  ForeignServer daemon(kNobody, path);
  ASSERT_TRUE(daemon.ready());

  EXPECT_EQ(statusAs(0, path), "served");
  // Another non-root user refuses it (and would be refused by it).
  EXPECT_EQ(statusAs(kOtherUser, path), refusal(path, kNobody, kOtherUser));

  // Once the directory is writable by its group, someone else could have placed the socket.
  ASSERT_EQ(::chmod(run.c_str(), 0775), 0);
  // Server and socket are unchanged; only the group write bit of 0775 is new. The directory is
  // examined on each call, so the earlier acceptance does not carry over.
  EXPECT_EQ(statusAs(0, path), refusal(path, kNobody, 0));
}

}  // namespace
}  // namespace veln::control
