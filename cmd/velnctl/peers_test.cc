// velnctl peers ls, add and rm against a real control server in the same process, with real
// configuration files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/cmd_run.h"
#include "cmd/velnctl/commands.h"
#include "config/config.h"
#include "control/protocol.h"
#include "control/server.h"
#include "identity/keys.h"
#include "status/status.h"
#include "testing/control_server.h"
#include "testing/temp_dir.h"

namespace veln::velnctl {
namespace {

namespace fs = std::filesystem;
using testing::FixedReplyServer;
using testing::RunningServer;

// A fresh public key text and its overlay address text.
struct Key {
  // Both are kept as text, because the tests compare them with command output, flag values and
  // file contents.
  std::string pub;
  std::string overlay;
};
// Only the public half survives; the private key is dropped once the public key is derived. The
// overlay comes from the same key, so the two texts always belong together.
Key NewKey() {
  identity::PublicKey k = *identity::GeneratePrivateKey()->Public();
  return {k.String(), k.OverlayAddr().String()};
}

// Sets only the name and key. A caller that wants endpoints adds them afterwards, as the fixture
// does for alpha.
config::Peer Peer(std::string name, std::string key) {
  config::Peer p;
  p.Name = std::move(name);
  p.PubKey = std::move(key);
  return p;
}

// The initializer is positional: name, key, overlay, introducers. Key and overlay are both
// strings, so swapping them would still compile and only show up as wrong output.
status::CandidateStatus Cand(std::string name, const Key& k, std::vector<std::string> intro) {
  return {std::move(name), k.pub, k.overlay, std::move(intro)};
}

// Runs a script through the shell and returns what it prints. The script sits inside single
// quotes, so it must use double quotes itself, and arg is unquoted, so it must hold no blanks or
// shell characters. Standard error is merged in, so a Python traceback appears in the failed
// comparison.
std::string Python(const std::string& script, const std::string& arg) {
  const std::string cmd = "python3 -c '" + script + "' " + arg + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is dropped: a script that fails prints something other than the expected text,
  // and the caller's comparison catches that.
  pclose(p);
  return out;
}

// A node "self" with peers alpha (with an endpoint) and beta, a daemon answering with the
// candidates and reload result the test sets, and the paths of both.
class PeersTest : public ::testing::Test {
 protected:
  // The body relies on the member initializers having already made the keys of alpha and beta. It
  // uses EXPECT because a fatal ASSERT contains a return statement that a constructor cannot hold.
  PeersTest() : dir_("velnctl-peers") {
    cfg_path_ = dir_.Sub("veln.toml");
    sock_ = dir_.Sub("velnd.sock");
    config::Config c = *config::Generate("self", "");
    c.Peers.push_back(Peer("alpha", alpha_.pub));
    // back() is alpha only until beta is pushed, so this must stay between the two pushes. The
    // endpoint lets a test see that rewriting the file keeps the fields of peers it did not touch.
    c.Peers.back().Endpoints = {"192.0.2.1:7000"};
    c.Peers.push_back(Peer("beta", beta_.pub));
    EXPECT_TRUE(c.Save(cfg_path_));
  }

  // The handlers capture this and read the members on every call, so a test may change the
  // candidates or the reload result after the daemon has started.
  void StartDaemon() {
    control::Handlers h;
    h.candidates = [this] { return candidates_; };
    h.reload = [this]() -> base::Result<std::string> {
      // Counted before the error check, so a reload that fails is counted as well.
      reloads_++;
      if (reload_error_) return base::Fail(*reload_error_);
      // This text does not show up in what the commands print; they end their success line with
      // "reloaded." instead.
      return std::string("reload: +1 peers");
    };
    server_.emplace(sock_, std::move(h));
  }

  // Read in binary so that comparisons are byte for byte. A file that cannot be opened gives an
  // empty string.
  std::string FileText() {
    std::ifstream in(cfg_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // -config and -control of this node, then more.
  std::vector<std::string> Flags(const std::vector<std::string>& more) {
    // The node's flags go first because flag parsing stops at the first positional argument; more
    // may then start with further flags and end with the peer name.
    std::vector<std::string> args = {"-config", cfg_path_, "-control", sock_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Reads the names through config::Load, so each call also checks that the file is still valid. A
  // file that does not load records a test failure and returns an empty list, which keeps an
  // expected empty list from hiding the problem.
  std::vector<std::string> PeerNames() {
    auto c = config::Load(cfg_path_);
    EXPECT_TRUE(c) << c.error().text();
    std::vector<std::string> out;
    if (c) {
      for (const config::Peer& p : c->Peers) out.push_back(p.Name);
    }
    return out;
  }

  // Declared first, so it is destroyed last, after the server whose socket lies inside it.
  testing::TempDir dir_;
  std::string cfg_path_;
  std::string sock_;
  Key alpha_ = NewKey(), beta_ = NewKey();
  std::vector<status::CandidateStatus> candidates_;
  // When set, the reload handler fails with this text; when empty, reload succeeds.
  std::optional<std::string> reload_error_;
  int reloads_ = 0;
  // Declared last so that it is destroyed first: its handlers use the members above and must not
  // outlive them. It stays empty until StartDaemon, which is how a test runs without a daemon.
  std::optional<RunningServer> server_;
};

TEST_F(PeersTest, LsPrintsTheCandidatesInTheDaemonsOrder) {
  StartDaemon();
  CmdRun empty = run(cmdPeersLs, {"-control", sock_});
  // An empty list is a success with a sentence of its own, not a bare table header.
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no candidate peers discovered\n");

  // Fixed texts instead of NewKey, so that the expected table can be written out literally. This
  // overlay is 32 characters, the widest, so the OVERLAY column takes 34 with its two blanks.
  const Key k1{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "fd01:203:405:607:809:a0b:c0d:e0f"};
  const Key k2{"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=", "fd00::2"};
  const Key k3{"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=", "fd00::3"};
  // The names are not in alphabetical order, so any sorting by the command would show. The longest
  // has 21 characters, giving a NAME column of 23; the last is three characters in four bytes and
  // must get 20 blanks, where counting bytes would give 19. Its introducer is a key text instead
  // of a name and is printed as it stands.
  candidates_ = {Cand("zoe", k1, {"alpha"}), Cand("a-name-longer-than-16", k2, {"alpha", "beta"}),
                 Cand("\xc3\xa9ve", k3, {"IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII="})};
  // A positional argument is refused, naming it.
  CmdRun extra = run(cmdPeersLs, {"-control=" + sock_, "whatever"});
  // Wrong use exits with 2, while a command that was used properly but failed exits with 1.
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err,
            "error: peers ls takes no arguments, got \"whatever\"; flags must come before "
            "arguments (a flag written after an argument is not read as a flag)\n");
  // Columns as wide as their widest cell (characters, not bytes), two blanks apart.
  CmdRun r = run(cmdPeersLs, {"-control=" + sock_});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "NAME                   FINGERPRINT                                   OVERLAY         "
            "                  INTRODUCED-BY\n"
            "zoe                    AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=  "
            "fd01:203:405:607:809:a0b:c0d:e0f  alpha\n"
            "a-name-longer-than-16  BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=  fd00::2         "
            "                  alpha,beta\n"
            "\xc3\xa9ve                    CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=  fd00::3   "
            "                        IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII=\n");

  // -json: the daemon's list as one JSON array, read back by Python.
  CmdRun j = run(cmdPeersLs, {"-json", "-control=" + sock_});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out.back(), '\n');
  // Together with the check above, one newline in total means the whole array is on a single line.
  EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1);
  // The stream in the next statement is a temporary, destroyed at the semicolon, so the file is
  // flushed and closed before Python opens it.
  const std::string json_file = dir_.Sub("cands.json");
  { std::ofstream(json_file) << j.out; }
  EXPECT_EQ(Python("import sys, json; l = json.load(open(sys.argv[1])); "
                   "print([(c[\"name\"], c[\"pubkey\"][:2], c[\"overlay\"], c[\"introducers\"]) "
                   "for c in l])",
                   json_file),
            "[('zoe', 'AA', 'fd01:203:405:607:809:a0b:c0d:e0f', ['alpha']), "
            "('a-name-longer-than-16', 'BB', 'fd00::2', ['alpha', 'beta']), "
            "('\xc3\xa9ve', 'CC', 'fd00::3', ['IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII='])]\n");
}

// StartDaemon is not called here: each case puts its own listener on the socket path, or none at
// all.
TEST_F(PeersTest, LsAndAddFailWhenTheDaemonCannotBeAsked) {
  const std::string hint = "\nis velnd running (and is -control correct)?\n";
  const std::string before = FileText();
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // a stand-in daemon's bytes; none: no daemon at all
    // What the error must begin with after the common head. Empty means the wording is left open,
    // though some reason must still be given.
    std::string reason;
  };
  const Case cases[] = {
      {"no daemon", std::nullopt, "control: connect " + sock_ + ": no such file or directory"},
      {"daemon refuses the caller", "{\"error\":\"access denied\"}\n", "access denied"},
      {"not a list", "{\"name\":\"x\"}\n", ""},
      {"garbage", "]]\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FixedReplyServer> fake;
    if (c.reply) fake.emplace(sock_, *c.reply);
    // Both commands need the candidate list from the daemon, so both must fail with the same
    // message, and add must do so before it writes.
    for (bool add : {false, true}) {
      CmdRun r = add ? run(cmdPeersAdd, {"-control", sock_, "-config", cfg_path_, "carol"})
                     : run(cmdPeersLs, {"-control", sock_});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      const std::string head = "error: cannot reach velnd at " + sock_ + ": ";
      EXPECT_TRUE(r.err.starts_with(head + c.reason)) << r.err;
      EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
      // With an empty reason, the two checks above would accept the head followed directly by the
      // hint. The size check demands at least one character between them.
      EXPECT_GT(r.err.size(), head.size() + hint.size()) << "no reason given: " << r.err;
    }
    fake.reset();
    // The first case leaves no socket file, and fs::remove accepts a missing path. Clearing it
    // gives the next case a free path to listen on.
    fs::remove(sock_);
  }
  EXPECT_EQ(FileText(), before);
}

TEST_F(PeersTest, AddChoosesOneCandidateAndWritesOnlyItsNameAndKey) {
  const Key carol = NewKey(), dup1 = NewKey(), dup2 = NewKey(), other = NewKey();
  // The set covers each way a choice can go wrong: two candidates share the name dup, ALPHA and
  // alpha clash with a configured name, al is a new name with alpha's key, and the last has no
  // name at all.
  candidates_ = {
      Cand("carol", carol, {"alpha"}),      Cand("dup", dup1, {"alpha"}),
      Cand("dup", dup2, {"alpha", "beta"}), Cand("ALPHA", other, {"beta"}),
      Cand("alpha", other, {"beta"}),       Cand("al", {alpha_.pub, alpha_.overlay}, {"beta"}),
      Cand("", NewKey(), {"beta"})};
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after -config and -control
    int code;
    std::string out;
    std::string err;
    const char* added;  // the peer now last in the file, or nullptr when unchanged
  };
  // The message lists the keys in the order the daemon gave the candidates, dup1 before dup2.
  const std::string ambiguous = "error: multiple candidates named dup (" + dup1.pub + ", " +
                                dup2.pub + "); disambiguate with -fingerprint <pubkey|overlay>\n";
  // Candidate names and fingerprints are matched as exact text: an overlay like fd00::2 typed as
  // FD00::2 is the same address but matches nothing. A configured name is also first looked up
  // exactly, so alpha is reported as already configured, while ALPHA passes that check and is
  // refused by the configuration's own case-insensitive rule.
  const Case cases[] = {
      {"by name",
       {"carol"},
       0,
       "added carol (" + carol.pub + ", overlay " + carol.overlay +
           ", introduced by alpha); reloaded.\n",
       "",
       "carol"},
      {"unknown name",
       {"nobody"},
       1,
       "",
       "error: no candidate named nobody (try: velnctl peers ls)\n",
       nullptr},
      {"names match exactly",
       {"Carol"},
       1,
       "",
       "error: no candidate named Carol (try: velnctl peers ls)\n",
       nullptr},
      {"two of that name", {"dup"}, 1, "", ambiguous, nullptr},
      {"fingerprint by key",
       {"-fingerprint", dup1.pub, "dup"},
       0,
       "added dup (" + dup1.pub + ", overlay " + dup1.overlay +
           ", introduced by alpha); reloaded.\n",
       "",
       "dup"},
      {"fingerprint by overlay",
       {"-fingerprint=" + dup2.overlay, "dup"},
       0,
       "added dup (" + dup2.pub + ", overlay " + dup2.overlay +
           ", introduced by alpha,beta); reloaded.\n",
       "",
       "dup"},
      {"fingerprint of a candidate of another name",
       {"-fingerprint", carol.pub, "dup"},
       1,
       "",
       "error: fingerprint does not match candidate dup\n",
       nullptr},
      {"overlay in another text form",
       {"-fingerprint", "FD" + dup2.overlay.substr(2), "dup"},
       1,
       "",
       "error: fingerprint does not match candidate dup\n",
       nullptr},
      {"name taken exactly",
       {"alpha"},
       1,
       "",
       "error: peer \"alpha\" is already configured\n",
       nullptr},
      {"name taken in another letter case",
       {"ALPHA"},
       1,
       "",
       "error: config: node name \"ALPHA\" collides with another node name (names are compared "
       "case-insensitively because DNS resolves them that way)\n",
       nullptr},
      {"key taken",
       {"al"},
       1,
       "",
       "error: a peer with this pubkey is already configured (as \"alpha\")\n",
       nullptr},
      {"empty name",
       {""},
       1,
       "",
       "error: config: peer names must be unique and non-empty (\"\")\n",
       nullptr},
  };
  StartDaemon();
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = Flags(c.args);
    // Reset for each case, since the rm that ends a successful case triggers a reload too.
    reloads_ = 0;
    CmdRun r = run(cmdPeersAdd, args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // A refused add must leave the file untouched and must not ask the daemon to reload.
    if (c.added == nullptr) {
      EXPECT_EQ(FileText(), before);
      EXPECT_EQ(reloads_, 0);
      continue;
    }
    EXPECT_EQ(reloads_, 1);
    // The new peer goes to the end of the list, which is why the Python check below looks at
    // p[-1].
    EXPECT_EQ(PeerNames(), (std::vector<std::string>{"alpha", "beta", c.added}));
    // Only name and pubkey, read back by an independent TOML reader; the file keeps mode 0600.
    EXPECT_EQ(Python("import sys, tomllib; p = tomllib.load(open(sys.argv[1], \"rb\"))[\"peers\"]; "
                     "print(sorted(p[-1]), p[-1][\"name\"], p[0][\"endpoints\"])",
                     cfg_path_),
              std::string("['name', 'pubkey'] ") + c.added + " ['192.0.2.1:7000']\n");
    // The mask 07777 drops the file type bits that stat puts in the same field and keeps the
    // permission and special bits.
    struct stat st {};
    ASSERT_EQ(::stat(cfg_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Also restores the starting file for the next case: dup is added twice with different keys,
    // and the second add would be refused as a taken name if the first were still there.
    ASSERT_EQ(run(cmdPeersRm, Flags({c.added})).code, 0);
    EXPECT_EQ(FileText(), before);  // rm undoes add byte for byte
  }
}

// A node that joined with this node's invitation is no candidate here (nobody vouched for it):
// peers add takes its key, and optionally its endpoints, instead.
TEST_F(PeersTest, AddByKeyNeedsNoCandidate) {
  StartDaemon();  // no candidates at all
  const Key newbie = NewKey();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out_or_err;  // standard output on success, standard error otherwise
    std::vector<std::string> endpoints;
  };
  // The cases share one file and run in order; the second is refused only because the first has
  // added newbie. The success line has no "introduced by" part, as no candidate is involved.
  const Case cases[] = {
      {"key and endpoints",
       {"-pubkey", newbie.pub, "-endpoint", "192.0.2.9:7000", "-endpoint", "[2001:db8::9]:7000",
        "newbie"},
       0,
       "added newbie (" + newbie.pub + ", overlay " + newbie.overlay + "); reloaded.\n",
       {"192.0.2.9:7000", "[2001:db8::9]:7000"}},
      {"the same key again",
       {"-pubkey", newbie.pub, "other"},
       1,
       "error: a peer with this pubkey is already configured (as \"newbie\")\n",
       {}},
      {"an endpoint the configuration refuses",
       {"-pubkey", NewKey().pub, "-endpoint", "0.0.0.0:7000", "carol"},
       1,
       "error: config: peer carol endpoint \"0.0.0.0:7000\": the unspecified address is not "
       "reachable\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the first one changes the file.
    const std::string before = FileText();
    CmdRun r = run(cmdPeersAdd, Flags(c.args));
    EXPECT_EQ(r.code, c.code);
    // The text is expected on one stream only: standard output on success, standard error on
    // failure. The next line requires the other stream to be empty.
    EXPECT_EQ(c.code == 0 ? r.out : r.err, c.out_or_err);
    EXPECT_EQ(c.code == 0 ? r.err : r.out, "");
    if (c.code != 0) {
      EXPECT_EQ(FileText(), before);
    }
  }
  // Three commands but one reload: the two refused ones never reach the daemon's reload.
  EXPECT_EQ(reloads_, 1);
  auto cfg = config::Load(cfg_path_);
  ASSERT_TRUE(cfg);
  // Fatal, because the checks below index the third peer.
  ASSERT_EQ(cfg->Peers.size(), 3u);
  EXPECT_EQ(cfg->Peers[2].Name, "newbie");
  EXPECT_EQ(cfg->Peers[2].PubKey, newbie.pub);
  EXPECT_EQ(cfg->Peers[2].Endpoints, cases[0].endpoints);
}

// A name is written through the TOML encoder: whatever it holds, it stays one string.
TEST_F(PeersTest, AHostileNameCannotInjectIntoTheFile) {
  const Key evil = NewKey();
  // Written raw, the first quote would end the string, the following lines would form a fourth
  // peer with alpha's key, and the # would hide the leftover quote. The final backslash would
  // escape the closing quote if it were not escaped itself.
  const std::string name = "x\"\n[[peers]]\nname = \"y\"\npubkey = \"" + alpha_.pub + "\"\n#\\";
  candidates_ = {Cand(name, evil, {"alpha"})};
  StartDaemon();
  CmdRun r = run(cmdPeersAdd, Flags({name}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PeerNames(), (std::vector<std::string>{"alpha", "beta", name}));
  // A count of 3 shows that no extra table appeared, and repr shows the newlines, quotes and
  // backslash all inside the one name.
  EXPECT_EQ(Python("import sys, tomllib; p = tomllib.load(open(sys.argv[1], \"rb\"))[\"peers\"]; "
                   "print(len(p), repr(p[2][\"name\"]))",
                   cfg_path_),
            "3 'x\"\\n[[peers]]\\nname = \"y\"\\npubkey = \"" + alpha_.pub + "\"\\n#\\\\'\n");
}

TEST_F(PeersTest, AReloadFailureKeepsTheChangeAndSaysSo) {
  const Key carol = NewKey();
  candidates_ = {Cand("carol", carol, {"alpha"})};
  reload_error_ = "config: veln.toml: something broke";
  StartDaemon();
  CmdRun add = run(cmdPeersAdd, Flags({"carol"}));
  // The exit code is 1 although the file was changed, so the message has to report both the
  // finished edit and the failed reload.
  EXPECT_EQ(add.code, 1);
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(add.err, "error: added carol to " + cfg_path_ +
                         " but reload failed: config: veln.toml: something broke\n");
  // The edit is not rolled back when the reload fails.
  EXPECT_EQ(PeerNames(), (std::vector<std::string>{"alpha", "beta", "carol"}));

  CmdRun rm = run(cmdPeersRm, Flags({"carol"}));
  EXPECT_EQ(rm.code, 1);
  EXPECT_EQ(rm.err, "error: removed carol from " + cfg_path_ +
                        " but reload failed: config: veln.toml: something broke\n");
  EXPECT_EQ(PeerNames(), (std::vector<std::string>{"alpha", "beta"}));

  // A daemon without reload says so.
  server_.reset();
  // Only the candidates handler is set, so add can still choose carol, whom the rm above took out
  // of the file, and fails at the reload step alone.
  server_.emplace(sock_, control::Handlers{.candidates = [&] { return candidates_; }});
  add = run(cmdPeersAdd, Flags({"carol"}));
  EXPECT_EQ(add.err,
            "error: added carol to " + cfg_path_ + " but reload failed: reload not supported\n");
}

TEST_F(PeersTest, RmEditsTheFileEvenWithTheDaemonStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after -config and -control
    int code;
    std::string out;
    std::string err;
    // The names in the file after this case. The cases build on each other, so beta alone is left
    // after the third and nothing after the fourth.
    std::vector<std::string> left;
  };
  const std::string no_daemon = "control: connect " + sock_ + ": no such file or directory";
  // rm matches the name exactly, so ALPHA does not remove alpha. A removal without a daemon still
  // exits with 1, because the reload could not be requested even though the file was edited.
  const Case cases[] = {
      {"another letter case",
       {"ALPHA"},
       1,
       "",
       "error: no configured peer named \"ALPHA\"\n",
       {"alpha", "beta"}},
      {"unknown",
       {"carol"},
       1,
       "",
       "error: no configured peer named \"carol\"\n",
       {"alpha", "beta"}},
      {"the first",
       {"alpha"},
       1,
       "",
       "error: removed alpha from " + cfg_path_ + " but reload failed: " + no_daemon + "\n",
       {"beta"}},
      {"the last one",
       {"beta"},
       1,
       "",
       "error: removed beta from " + cfg_path_ + " but reload failed: " + no_daemon + "\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = Flags(c.args);
    CmdRun r = run(cmdPeersRm, args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(PeerNames(), c.left);  // and the file loads
  }
  // With the daemon up, the same command succeeds.
  config::Config c = *config::Load(cfg_path_);
  // The cases above emptied the peer list, so a fresh peer is written straight to the file.
  c.Peers.push_back(Peer("gamma", NewKey().pub));
  ASSERT_TRUE(c.Save(cfg_path_));
  StartDaemon();
  CmdRun r = run(cmdPeersRm, Flags({"gamma"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed gamma; reloaded.\n");
  EXPECT_EQ(r.err, "");
  // The earlier removals had no daemon to reach, so this is the only reload counted.
  EXPECT_EQ(reloads_, 1);
}

TEST_F(PeersTest, WrongUseAndUnloadableFiles) {
  // The listing shows the built-in defaults, not the paths that Flags passes, and has the flags in
  // alphabetical order.
  const std::string add_listing =
      "Usage of peers add:\n"
      "  -config string\n"
      "    \tconfig path (default \"veln.toml\")\n"
      "  -control string\n"
      "    \tvelnd control socket path (VELN_CONTROL sets the default) (default \"" +
      std::string(control::kDefaultPath) + "\")\n"
      "  -endpoint value\n"
      "    \twith -pubkey: the node's reachable ip:port (repeatable)\n"
      "  -fingerprint string\n"
      "    \tpubkey or overlay address, to disambiguate candidates sharing a name\n"
      "  -pubkey string\n"
      "    \tadd the node with this public key instead of a candidate (a node that joined with "
      "this node's invitation)\n";
  const std::string rm_listing =
      "Usage of peers rm:\n"
      "  -config string\n"
      "    \tconfig path (default \"veln.toml\")\n"
      "  -control string\n"
      "    \tvelnd control socket path (VELN_CONTROL sets the default) (default \"" +
      std::string(control::kDefaultPath) + "\")\n";
  // carol is a real candidate, so the add cases that name her fail because of how the command is
  // used and not because she is unknown.
  candidates_ = {Cand("carol", NewKey(), {"alpha"})};
  StartDaemon();
  const std::string before = FileText();
  using Cmd = int (*)(std::span<const std::string>, const Streams&);
  struct Case {
    const char* name;
    Cmd cmd;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A wrong number of names prints the listing and then the error; an unknown flag prints them the
  // other way round; a bad combination of flags prints the error alone. In the case with both
  // -fingerprint and -pubkey, "y" is no valid key either, yet the conflict is what gets reported,
  // so it is checked first.
  const Case cases[] = {
      {"add without a name",
       cmdPeersAdd,
       {},
       2,
       add_listing + "error: peers add takes exactly one argument, the peer's name; got 0\n"},
      {"add with two names",
       cmdPeersAdd,
       {"carol", "dave"},
       2,
       add_listing +
           "error: peers add takes exactly one argument, the peer's name; got 2: \"carol\" "
           "\"dave\" (flags must come before the name)\n"},
      {"rm without a name",
       cmdPeersRm,
       {},
       2,
       rm_listing + "error: peers rm takes exactly one argument, the peer's name; got 0\n"},
      {"rm with a flag after the name",
       cmdPeersRm,
       {"alpha", "-config", "x.toml"},
       2,
       rm_listing + "error: peers rm takes exactly one argument, the peer's name; got 3: \"alpha\" "
                    "\"-config\" \"x.toml\" (flags must come before the name)\n"},
      {"add, a fingerprint and a key",
       cmdPeersAdd,
       {"-fingerprint", "x", "-pubkey", "y", "carol"},
       2,
       "error: give -fingerprint (to choose a candidate) or -pubkey (to add a node by its key), "
       "not both\n"},
      {"add, a key that is no key",
       cmdPeersAdd,
       {"-pubkey", "AAAA", "carol"},
       2,
       "error: -pubkey: ..."},
      {"add, an endpoint without a key",
       cmdPeersAdd,
       {"-endpoint", "192.0.2.9:7000", "carol"},
       2,
       "error: -endpoint goes with -pubkey; a candidate's endpoints are learned through the "
       "network\n"},
      {"add, unknown flag",
       cmdPeersAdd,
       {"-x", "carol"},
       2,
       "flag provided but not defined: -x\n" + add_listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = Flags(c.args);
    CmdRun r = run(c.cmd, args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    // A trailing "..." marks an expected prefix: "error: -pubkey: ..." loses its last three
    // characters, and rfind with position 0 returns 0 only if the output starts with the rest.
    if (c.err.ends_with("...")) {
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(reloads_, 0);

  // A file that group or others can read is refused before anything is written.
  ASSERT_EQ(::chmod(cfg_path_.c_str(), 0640), 0);
  const std::string perm = "error: config: " + cfg_path_ +
                           " has insecure permissions 0640 (holds the private key and PSK); run: "
                           "chmod 600 " +
                           cfg_path_ + "\n";
  // carol is a candidate and alpha is configured, so both commands would go through with mode
  // 0600; the file mode alone stops them.
  EXPECT_EQ(run(cmdPeersAdd, Flags({"carol"})).err, perm);
  EXPECT_EQ(run(cmdPeersRm, Flags({"alpha"})).err, perm);
  EXPECT_EQ(FileText(), before);
  const std::string missing = dir_.Sub("none.toml");
  CmdRun r = run(cmdPeersRm, {"-config", missing, "-control", sock_, "alpha"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: stat " + missing + ": no such file or directory\n");
  EXPECT_EQ(reloads_, 0);
}

// Under the shipped service unit the daemon runs as its own user and reads a file it owns. An
// operator running peers add or rm as root leaves the file with that owner, readable by it.
TEST_F(PeersTest, RootKeepsTheFilesOwnerSoTheDaemonCanStillReadIt) {
  // Giving the file to another user and later switching to that user both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kDaemonUser = 65534;
  constexpr gid_t kDaemonGroup = 65534;
  // Changes the owner only; the mode stays 0600, so a file rewritten as root's own would be
  // unreadable for the daemon's user.
  ASSERT_EQ(::chown(cfg_path_.c_str(), kDaemonUser, kDaemonGroup), 0);
  candidates_ = {Cand("carol", NewKey(), {"alpha"})};
  StartDaemon();
  ASSERT_EQ(run(cmdPeersAdd, Flags({"carol"})).code, 0);
  ASSERT_EQ(run(cmdPeersRm, Flags({"beta"})).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(cfg_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDaemonUser);
  EXPECT_EQ(st.st_gid, kDaemonGroup);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The daemon's user loads it, as its reload would.
  pid_t pid = ::fork();
  // Privileges are dropped in a child, so the test process stays root. The child leaves through
  // _exit, which runs no destructors or exit handlers and so leaves the parent's temporary
  // directory and server alone.
  if (pid == 0) {
    // The group is changed first, because after giving up root the process may no longer change
    // it. Setting the real, effective and saved ids leaves no way back to root.
    if (::setresgid(kDaemonGroup, kDaemonGroup, kDaemonGroup) != 0 ||
        ::setresuid(kDaemonUser, kDaemonUser, kDaemonUser) != 0) {
      ::_exit(10);
    }
    // Exit code 10 means the switch of user failed, 11 that the file did not load or had the wrong
    // peers. With beta removed, carol moves up to index 1 behind alpha.
    auto c = config::Load(cfg_path_);
    ::_exit(c && c->Peers.size() == 2 && c->Peers[1].Name == "carol" ? 0 : 11);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The value printed on failure is the raw wait status, not the exit code: on Linux an exit code
  // of 11 appears as 2816, which is 11 times 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace veln::velnctl
