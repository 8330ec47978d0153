// Command-level tests: the real velnctl binary for exit statuses and exact texts, and the
// command functions in-process where the test needs to look at standard input afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/commands.h"
#include "config/config.h"
#include "invite/invite.h"
#include "testing/pty.h"

namespace veln::velnctl {
namespace {

namespace fs = std::filesystem;
using testing::PtyChild;

// Expected texts are written out by hand rather than built from the command table, so a change of
// wording in the program has to be made here too. This one is a single line ending in a line feed,
// and usage errors append it after their own message.
const std::string kUsageLine =
    "usage: velnctl init -name <name> [-join | -psk-file <path> | -psk-stdin | -invite <path>] "
    "[-relay] [-force] [-out veln.toml] | velnctl invite -endpoint <ip:port> [-config veln.toml] "
    "| velnctl show [-config veln.toml] | velnctl status [-json] [-control "
    "/run/veln/velnd.sock] | velnctl reload [-control /run/veln/velnd.sock] | velnctl peers ls "
    "[-control /run/veln/velnd.sock] | velnctl peers add [-fingerprint <pubkey|overlay>] "
    "[-config veln.toml] [-control /run/veln/velnd.sock] <name> | velnctl peers rm [-config "
    "veln.toml] [-control /run/veln/velnd.sock] <name> | velnctl update [version] [-gitea-base "
    "url] [-repo owner/repo] [-install-dir dir] [-pubkey key] [-allow-unsigned] [-service unit] "
    "[-token token] | velnctl version\n";

// Flags are listed in alphabetical order, and a default is shown for -out alone. The tab after
// four blanks is part of the text compared.
const std::string kInitListing =
    "Usage of init:\n"
    "  -force\n"
    "    \treplace an existing config file and its identity\n"
    "  -invite velnctl invite\n"
    "    \tjoin using an invitation file from velnctl invite\n"
    "  -join\n"
    "    \tjoin an existing network; prompts for the PSK unless -psk-file or -psk-stdin is given\n"
    "  -name string\n"
    "    \tnode name (required)\n"
    "  -out string\n"
    "    \tconfig path to write (default \"veln.toml\")\n"
    "  -psk string\n"
    "    \tDEPRECATED: network PSK as a command-line argument; use -join, -psk-file, or "
    "-psk-stdin\n"
    "  -psk-file string\n"
    "    \tread the network PSK from this file\n"
    "  -psk-stdin\n"
    "    \tread the network PSK from standard input\n"
    "  -relay\n"
    "    \tconfigure this node as a relay/rendezvous anchor (sets relay = true)\n";

const std::string kInviteListing =
    "Usage of invite:\n"
    "  -config string\n"
    "    \tconfig file path (default \"veln.toml\")\n"
    "  -endpoint value\n"
    "    \tthis node's reachable ip:port (repeatable)\n";

const std::string kShowListing =
    "Usage of show:\n"
    "  -config string\n"
    "    \tconfig path (default \"veln.toml\")\n";

// Begins with two line feeds because it directly follows the config path in init's output: the
// first ends that line, the second leaves a blank one.
const std::string kNewNetworkTail =
    "\n\nFor this network to work over the Internet, at least one member must be\n"
    "reachable: a VPS, or a host with a forwarded UDP port, or a node whose\n"
    "router grants a PCP/NAT-PMP mapping. Every member must list that node as\n"
    "a peer with a literal endpoint, and the two must whitelist each other.\n"
    "Share this PSK out-of-band; anyone holding it can attempt to join.\n";

// A fixed key of 32 bytes, the length the configuration demands, written as 44 base64 characters.
// Being known, it can be searched for in output and compared with what a command saved.
const std::string kPSK = base::EncodeBase64(std::string(32, '\x5a'));

// In a child process: runs the binary in dir. Returns only when that fails, with the exit
// status to report (120: no such directory, 121: exec failed).
int execVelnctl(const fs::path& dir, const std::vector<std::string>& args) {
  // Changing directory first lets tests pass bare names such as veln.toml, so the expected
  // messages need not contain the random scratch path.
  if (chdir(dir.c_str()) != 0) return 120;
  // The pointers refer to the strings in args, which must outlive the execv call. execv takes
  // pointers to non-const char, hence the casts, and finds the end of the list by the null pointer
  // pushed last.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VELNCTL_BIN));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(VELNCTL_BIN, argv.data());
  return 121;
}

// What one run of the binary left behind: its exit status and the two output streams, kept apart
// so a test can show that a message went to the right one. The initial -1 is no status a child can
// report.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A scratch directory per test, removed afterwards.
class VelnctlTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in tmpl itself, which is why it gets writable data and why dir_ is
  // set only after the call.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "velnctl_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // For file access from the test process, whose working directory is not the scratch directory.
  // The binary started by Run gets the bare names instead.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The stream is a temporary, closed at the end of its statement, so the data is written before
  // chmod sets the exact mode whatever the umask. The default is 0600 because a config file with
  // mode 0644 is refused, as ShowFailures checks.
  void WriteFile(const std::string& name, const std::string& data, mode_t mode = 0600) {
    const std::string p = Path(name);
    { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  // Returns the bytes unchanged. A file that cannot be opened reads as empty, so a caller
  // searching for a text still fails as it should.
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Permission bits without the file type: a regular file's 0100600 becomes 0600. A missing file
  // gives 0, which no test expects.
  mode_t Mode(const std::string& name) const {
    struct stat st;
    if (stat(Path(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // The directory's entries, to prove a failing command wrote nothing (no temporary files).
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // A directory is read in no particular order; sorting makes two listings comparable with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs the binary in the scratch directory with input on a pipe as standard input.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    // One pipe for each standard stream; index 0 is the reading end and index 1 the writing end.
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Closes the originals once they are duplicated. If the child kept in[1], it would hold its
      // own standard input open and never see the end of it.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      // _exit rather than exit, so that a child whose exec failed does not run the test program's
      // exit handlers or flush its copied buffers. Status 120 or 121 then shows up in RunResult.
      _exit(execVelnctl(dir_, args));
    }
    // The parent drops the child's ends. With out[1] or err[1] still open here, the reads below
    // would never report end of file and the loop would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Inputs are small; a child that does not read them gets a closed pipe either way.
    signal(SIGPIPE, SIG_IGN);
    // Written in one go before any output is read, so input has to fit in the pipe's buffer; the
    // longest used here is 4098 bytes. With SIGPIPE ignored, writing to a child that has already
    // exited fails with an error, which is dropped, instead of killing the test.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Gives the child end of file after the input. With empty input it sees that at once, which
    // the "stdin empty" row of InitFailuresWriteNothing depends on.
    close(in[1]);
    RunResult r;
    // Both outputs are drained together. Reading one to its end first could block for good if the
    // child filled the other pipe and waited for room.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // poll skips a negative descriptor, so a finished stream is marked with -1. A closed
        // writing end is reported in revents although only POLLIN was asked for, and the read then
        // returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
          continue;
        }
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gets 128 plus the signal's number, as in a shell: signal 11 gives
    // 139. So a crash cannot pass for the statuses 0, 1 and 2 that the tests expect.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // The identity block and stanza as an independent reading of the saved file gives them.
  std::string ExpectedShow(const std::string& file, const std::string& services_line = "") {
    // Loads the file through the config library in this process, so it must be a valid config with
    // a mode Load accepts. On failure the empty string comes back and the caller's comparison
    // fails as well.
    base::Result<config::Config> cfg = config::Load(Path(file));
    EXPECT_TRUE(cfg) << cfg.error().text();
    if (!cfg) return "";
    base::Result<config::IdentityKeys> id = cfg->Identity();
    EXPECT_TRUE(id);
    const std::string pub = id->public_key.String();
    std::string s = "name:         " + cfg->Name + "\npublic key:   " + pub +
                    "\noverlay addr: " + id->public_key.OverlayAddr().String() +
                    "\n\nshare this peer stanza with friends:\n\n[[peers]]\nname   = \"" +
                    cfg->Name + "\"\npubkey = \"" + pub + "\"\n";
    // services_line is appended as it stands and needs its own line feed. It belongs to the
    // [[peers]] table, so it has to come last.
    return s + services_line;
  }

  // Python's tomllib reads file and prints expr (a Python expression over d).
  std::string Tomllib(const std::string& file, const std::string& expr) {
    // The program is passed to the shell in single quotes, so expr must not hold a single quote
    // and the path no blanks or shell characters. Several values separated by commas are printed
    // with a blank between them, and print adds the line feed seen in the expected texts.
    const std::string cmd =
        "python3 -c 'import sys, tomllib; d = tomllib.load(open(sys.argv[1], "
        "\"rb\")); print(" +
        expr + ")' " + Path(file);
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return "";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the exit status of python3, so a file that is not valid TOML or a key that is
    // missing fails here, besides giving the wrong output.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }

  // Splits at line feeds and drops them; a last line without one is kept.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

TEST_F(VelnctlTest, DispatchOnTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Usage errors give status 2 with nothing on standard output, while failures of a well-formed
  // command give 1. The word must match in case: "Show" is unknown but close enough for a
  // suggestion, whereas "frobnicate" and the empty word get none. The control socket named here
  // does not exist in the scratch directory, so these rows need no running velnd.
  const Case cases[] = {
      {{}, 2, "", kUsageLine},
      {{""}, 2, "", "error: unknown command \"\"\n" + kUsageLine},
      {{"Show"}, 2, "", "error: unknown command \"Show\"; did you mean \"show\"?\n" + kUsageLine},
      {{"stat"}, 2, "", "error: unknown command \"stat\"; did you mean \"status\"?\n" + kUsageLine},
      {{"reloda"},
       2,
       "",
       "error: unknown command \"reloda\"; did you mean \"reload\"?\n" + kUsageLine},
      {{"frobnicate"}, 2, "", "error: unknown command \"frobnicate\"\n" + kUsageLine},
      {{"version"}, 0, "velnctl v2.5.0\n", ""},
      {{"-version"}, 0, "velnctl v2.5.0\n", ""},
      {{"--version"}, 0, "velnctl v2.5.0\n", ""},
      {{"version", "extra", "-x"}, 0, "velnctl v2.5.0\n", ""},
      {{"peers"}, 2, "", kUsageLine},
      {{"peers", "list"},
       2,
       "",
       "error: unknown peers command \"list\"; did you mean \"ls\"?\n" + kUsageLine},
      {{"peers", "ad"},
       2,
       "",
       "error: unknown peers command \"ad\"; did you mean \"add\"?\n" + kUsageLine},
      {{"peers", "ls", "-control", "none.sock"},
       1,
       "",
       "error: cannot reach velnd at none.sock: control: connect none.sock: no such file or "
       "directory\nis velnd running (and is -control correct)?\n"},
      {{"peers", "add", "-control", "none.sock", "x"},
       1,
       "",
       "error: cannot reach velnd at none.sock: control: connect none.sock: no such file or "
       "directory\nis velnd running (and is -control correct)?\n"},
      {{"peers", "rm", "-config", "none.toml", "x"},
       1,
       "",
       "error: stat none.toml: no such file or directory\n"},
      {{"update", "-gitea-base=http://127.0.0.1:1", "-repo=o/r", "../x"},
       1,
       "",
       "error: invalid release version \"../x\" (want letters, digits and . _ + ~ - only)\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep an empty argument visible: {""} is labelled "[]" while no arguments at all
    // give an empty label.
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// help, -h and --help print the help on standard output (status 0), made from the command
// table: every command has its line.
TEST_F(VelnctlTest, HelpListsEveryCommand) {
  for (const char* word : {"help", "-h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    RunResult r = Run({word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, so a result of 0 is a prefix test. The
    // same idiom is used below wherever the rest of a text is not fixed.
    EXPECT_EQ(r.out.rfind("velnctl: the operator's tool for one veln node.\n", 0), 0u) << r.out;
    for (const CommandInfo& c : commandTable()) {
      // The table is the one linked into this test, compared with the output of the separate
      // binary, so both have to come from the same build. The line feed and blanks around the name
      // keep it from matching inside a summary.
      EXPECT_NE(r.out.find("\n  " + std::string(c.name) + " "), std::string::npos) << c.name;
      EXPECT_NE(r.out.find(std::string(c.summary) + "\n"), std::string::npos) << c.name;
    }
    for (const std::string& line : Lines(r.out)) EXPECT_LE(line.size(), 100u) << line;
  }
}

// -h on any command: that command's usage, summary and flags on standard output, nothing on
// standard error, status 0, whatever else follows on the line.
TEST_F(VelnctlTest, DashHOnEveryCommand) {
  for (const CommandInfo& c : commandTable()) {
    // Left out because these two have no flag section to print; version prints its line whatever
    // follows it.
    if (c.name == "help" || c.name == "version") continue;
    for (const char* h : {"-h", "--help"}) {
      const std::string name(c.name);
      SCOPED_TRACE(name + " " + h);
      std::vector<std::string> args;
      // Splits a table name into command words, since "peers add" must reach the binary as two
      // arguments. For that name i=0 finds the blank at j=5, then i=6 finds none and takes the
      // rest up to 9, and i=10 ends the loop.
      for (size_t i = 0, j; i < name.size(); i = j + 1) {
        j = name.find(' ', i);
        if (j == std::string::npos) j = name.size();
        args.push_back(name.substr(i, j - i));
      }
      args.push_back(h);
      RunResult r = Run(args);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
      // The text must go on to at least one flag, hence the dash that ends the expected prefix.
      EXPECT_EQ(r.out.rfind("usage: velnctl " + name + " " + std::string(c.args) + "\n\n" +
                                std::string(c.summary) + "\n\nflags:\n  -",
                            0),
                0u)
          << r.out;
    }
  }
}

// Arguments left after the flags are refused by the commands that take none, naming them; the
// usual cause is a flag written after a positional argument, which is not read as a flag.
TEST_F(VelnctlTest, LeftoverArgumentsAreRefused) {
  const std::string hint =
      "; flags must come before arguments (a flag written after an argument is not read as a "
      "flag)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Flag reading stops at the first argument that is not a flag, so after "bob" both "-control"
  // and "X" are leftovers and are quoted in the message. "--" ends it as well, which makes "-x" an
  // argument. status accepts one name, but with -nat not even that.
  const Case cases[] = {
      {{"status", "bob", "-control", "X"},
       "error: status takes at most one argument, a peer's name (none with -nat); got \"bob\" "
       "\"-control\" \"X\" (flags must come before the name)\n"},
      {{"status", "-json", "--", "-x"},
       "error: status takes at most one argument, a peer's name (none with -nat); got \"-x\" "
       "(flags must come before the name)\n"},
      {{"status", "-nat", "bob"},
       "error: status takes at most one argument, a peer's name (none with -nat); got \"bob\" "
       "(flags must come before the name)\n"},
      {{"reload", "now"}, "error: reload takes no arguments, got \"now\"" + hint},
      {{"show", "veln.toml"}, "error: show takes no arguments, got \"veln.toml\"" + hint},
      {{"peers", "ls", "bob"}, "error: peers ls takes no arguments, got \"bob\"" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Kept apart from the table because update reports this with status 1, not 2, and its message
  // names the version that the leftover arguments followed.
  RunResult update = Run({"update", "v1.0.0", "-repo", "o/r"});
  EXPECT_EQ(update.code, 1);
  EXPECT_EQ(update.err,
            "error: update takes at most one argument, the version; got \"-repo\" \"o/r\" after "
            "\"v1.0.0\" (flags must come before the version)\n");
}

TEST_F(VelnctlTest, ShowPrintsIdentityAndStanza) {
  base::Result<config::Config> cfg = config::Generate("alpha", kPSK);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Save(Path("veln.toml")));
  RunResult plain = Run({"show"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, ExpectedShow("veln.toml"));
  EXPECT_EQ(plain.err, "");

  // Two services, so that the order and the separator between them are checked too.
  cfg->Services = {{"web", "tcp", 80}, {"dns", "udp", 53}};
  ASSERT_TRUE(cfg->Save(Path("svc.toml")));
  RunResult svc = Run({"show", "--config=svc.toml"});
  EXPECT_EQ(svc.code, 0) << svc.err;
  EXPECT_EQ(svc.out, ExpectedShow("svc.toml",
                                  "services = [{name = \"web\", proto = \"tcp\", port = 80}, "
                                  "{name = \"dns\", proto = \"udp\", port = 53}]\n"));
  // The stanza is valid TOML that another operator can paste as a peer.
  WriteFile("stanza.toml", svc.out.substr(svc.out.find("[[peers]]")));
  EXPECT_EQ(Tomllib("stanza.toml", "d[\"peers\"][0][\"services\"][1]"),
            "{'name': 'dns', 'proto': 'udp', 'port': 53}\n");
}

TEST_F(VelnctlTest, ShowFailures) {
  base::Result<config::Config> cfg = config::Generate("alpha", kPSK);
  ASSERT_TRUE(cfg);
  // A valid config whose mode is then the one thing wrong with it, so the error can come from
  // nothing but the permission check.
  ASSERT_TRUE(cfg->Save(Path("open.toml")));
  ASSERT_EQ(chmod(Path("open.toml").c_str(), 0644), 0);
  WriteFile("garbage.toml", "name = = =\n");
  // Written with mode 0600 and correct TOML, so it gets past those checks and fails on the empty
  // name.
  WriteFile("invalid.toml", "name = \"\"\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A flag error in show prints the message once, before the listing; init and invite repeat it
  // after the listing with "error: " in front.
  const Case cases[] = {
      {{"show", "-nope"}, 2, "flag provided but not defined: -nope\n" + kShowListing},
      {{"show", "-config"}, 2, "flag needs an argument: -config\n" + kShowListing},
      {{"show"}, 1, "error: stat veln.toml: no such file or directory\n"},
      {{"show", "-config", "open.toml"},
       1,
       "error: config: open.toml has insecure permissions 0644 (holds the private key and PSK); "
       "run: chmod 600 open.toml\n"},
      {{"show", "-config", "invalid.toml"}, 1, "error: config: name required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  RunResult g = Run({"show", "-config", "garbage.toml"});
  EXPECT_EQ(g.code, 1);
  // Only the start is compared, up to the line number; the parser's exact wording is left free.
  EXPECT_EQ(g.err.rfind("error: toml: line 1", 0), 0u) << g.err;
}

TEST_F(VelnctlTest, InitCreatesANewNetwork) {
  RunResult r = Run({"init", "-name", "alpha"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Mode("veln.toml"), 0600u);
  // The order matters: identity and stanza first, then the path, then the advice. ExpectedShow
  // reads the saved file, so this also shows that what was printed is what was stored.
  EXPECT_EQ(r.out, ExpectedShow("veln.toml") +
                       "\ncreated a NEW network; config written to veln.toml" + kNewNetworkTail);
  base::Result<config::Config> cfg = config::Load(Path("veln.toml"));
  ASSERT_TRUE(cfg);
  base::Result<std::array<uint8_t, 32>> psk = cfg->PSK();
  ASSERT_TRUE(psk) << psk.error().text();
  EXPECT_EQ(cfg->ListenPort, 7000);
  EXPECT_FALSE(cfg->Relay);
  EXPECT_TRUE(cfg->Peers.empty());
  // The key is compared inside Python and printed as True, which shows that another TOML reader
  // gets the same string as config::Load.
  EXPECT_EQ(Tomllib("veln.toml",
                    "d[\"name\"], d[\"listen_port\"], d[\"relay\"], "
                    "d[\"network_psk\"] == \"" +
                        cfg->NetworkPSK + "\""),
            "alpha 7000 False True\n");
  // The file explains itself in TOML comments, which the reader above skipped.
  const std::string text = ReadFile("veln.toml");
  EXPECT_TRUE(text.starts_with("# veln node configuration; docs/CONFIG.md describes every key.\n"))
      << text;
  EXPECT_NE(text.find("\n# Services: the only ports of this node that peers may reach"),
            std::string::npos);
  EXPECT_NE(text.find("\n# [[services]]\n"), std::string::npos);

  // A second node of its own network gets a different key.
  RunResult relay = Run({"init", "-name", "beta", "-relay", "-out", "b.toml"});
  ASSERT_EQ(relay.code, 0) << relay.err;
  EXPECT_NE(ReadFile("b.toml").find("relay = true\n"), std::string::npos);
  // Read again after the second init, to show that -out left the first node's file as it was.
  EXPECT_NE(ReadFile("veln.toml").find("relay = false\n"), std::string::npos);
  base::Result<config::Config> b = config::Load(Path("b.toml"));
  ASSERT_TRUE(b);
  EXPECT_NE(b->NetworkPSK, cfg->NetworkPSK);
  EXPECT_NE(b->PrivateKey, cfg->PrivateKey);
}

TEST_F(VelnctlTest, InitJoinsWithAKeyFromEachSource) {
  // Only the first line counts, without its line ending. Were the carriage return or the second
  // line kept, the comparison with kPSK at the end would fail.
  WriteFile("psk.txt", kPSK + "\r\nsecond line\n");
  WriteFile("psk-nolf.txt", kPSK);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // err is compared exactly, so rows with an empty one also show that no prompt appears. With
  // input from a pipe, -join still prompts but -psk-stdin does not.
  const Case cases[] = {
      {"-psk",
       {"-psk", kPSK},
       "",
       "warning: -psk puts the network PSK in your shell history and the process list. Use "
       "-psk-file, -psk-stdin, or -join to be prompted instead.\n"},
      {"-psk-file with CRLF", {"-psk-file", "psk.txt"}, "", ""},
      {"-psk-file without final line feed", {"-psk-file", "psk-nolf.txt"}, "", ""},
      {"-psk-stdin piped: no prompt", {"-psk-stdin"}, kPSK + "\r\n", ""},
      {"-join piped: prompt, no line break", {"-join"}, kPSK + "\n", "Network PSK: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row writes its own file, n0.toml, n1.toml and so on, because init refuses an output
    // path that exists.
    const std::string out = "n" + std::to_string(n++) + ".toml";
    std::vector<std::string> args = {"init", "-name", "alpha", "-out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args, c.input);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out,
              ExpectedShow(out) + "\njoined an existing network; config written to " + out + "\n");
    base::Result<config::Config> cfg = config::Load(Path(out));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->NetworkPSK, kPSK);
  }
}

TEST_F(VelnctlTest, InitFailuresWriteNothing) {
  WriteFile("empty-first.txt", "\n" + kPSK + "\n");
  // The anchor's pubkey is kPSK too, since any base64 value of 32 bytes has the right form. What
  // is wrong here is the endpoint, and in the next file a name equal to the joining node's apart
  // from case.
  WriteFile("bad-anchor.toml", "psk = \"" + kPSK + "\"\n[anchor]\nname = \"alpha\"\npubkey = \"" +
                                   kPSK + "\"\nendpoints = [\"0.0.0.0:7000\"]\n");
  WriteFile("self-anchor.toml", "psk = \"" + kPSK + "\"\n[anchor]\nname = \"ALPHA\"\npubkey = \"" +
                                    kPSK + "\"\nendpoints = [\"192.0.2.1:7000\"]\n");
  WriteFile("not-invite.toml", "psk = [\n");
  // One byte over the limit of 4096, the shortest line that has to be refused.
  const std::string long_line(4097, 'A');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  };
  // Status 2 is for a command line that is wrong in itself, such as a bad name or two key sources,
  // and 1 for input that could not be read or used. In the -join row the error follows the prompt
  // on the same line, because no line break is printed when input is not a terminal. The 16-byte
  // key is proper base64, so it fails on its length alone.
  const Case cases[] = {
      {"a name the configuration refuses",
       {"-name", "bad name!"},
       "",
       2,
       "error: -name: config: name \"bad name!\" holds \" \"; a node name is one DNS label "
       "(<name>.veln): letters, digits, - and _, not beginning or ending with -\n"},
      {"a name ending in a dash",
       {"-name", "web-"},
       "",
       2,
       "error: -name: config: name \"web-\" begins or ends with -; a node name is one DNS label "
       "(<name>.veln): letters, digits, - and _, not beginning or ending with -\n"},
      {"an argument after the flags",
       {"-name", "a", "extra", "-relay"},
       "",
       2,
       "error: init takes no arguments, got \"extra\" \"-relay\"; flags must come before "
       "arguments (a flag written after an argument is not read as a flag)\n"},
      {"unknown flag",
       {"-nope"},
       "",
       2,
       "flag provided but not defined: -nope\n" + kInitListing +
           "error: flag provided but not defined: -nope\n"},
      {"bad boolean",
       {"-name", "a", "-force=maybe"},
       "",
       2,
       "invalid boolean value \"maybe\" for -force: parse error\n" + kInitListing +
           "error: invalid boolean value \"maybe\" for -force: parse error\n"},
      {"no name", {"-join"}, "", 2, kInitListing + "error: -name is required\n"},
      {"two sources",
       {"-name", "a", "-join", "-psk-stdin"},
       kPSK + "\n",
       2,
       "error: give at most one of -psk, -psk-file, -psk-stdin, -invite, -join\n"},
      {"psk and invite",
       {"-name", "a", "-psk", kPSK, "-invite", "x"},
       "",
       2,
       "error: give at most one of -psk, -psk-file, -psk-stdin, -invite, -join\n"},
      {"psk file missing",
       {"-name", "a", "-psk-file", "nope.txt"},
       "",
       1,
       "error: -psk-file: open nope.txt: no such file or directory\n"},
      {"psk file with empty first line",
       {"-name", "a", "-psk-file", "empty-first.txt"},
       "",
       1,
       "error: -psk-file empty-first.txt: term: empty input\n"},
      {"stdin empty", {"-name", "a", "-psk-stdin"}, "", 1, "error: -psk-stdin: EOF\n"},
      {"stdin too long",
       {"-name", "a", "-psk-stdin"},
       long_line + "\n",
       1,
       "error: -psk-stdin: term: input exceeds 4096 bytes\n"},
      {"join at end of input",
       {"-name", "a", "-join"},
       "",
       1,
       "Network PSK: error: reading the network PSK: EOF\n"},
      {"psk with blanks is not trimmed",
       {"-name", "a", "-psk-stdin"},
       " " + kPSK + "\n",
       1,
       "error: config: network_psk: illegal base64 data at input byte 0\n"},
      {"psk of wrong length",
       {"-name", "a", "-psk-stdin"},
       base::EncodeBase64(std::string(16, 'x')) + "\n",
       1,
       "error: config: network_psk: psk must be 32 bytes, got 16\n"},
      {"invitation missing",
       {"-name", "a", "-invite", "none.toml"},
       "",
       1,
       "error: -invite: open none.toml: no such file or directory\n"},
      {"not an invitation",
       {"-name", "a", "-invite", "not-invite.toml"},
       "",
       1,
       ""},  // prefix checked below
      {"anchor with the unspecified address",
       {"-name", "beta", "-invite", "bad-anchor.toml"},
       "",
       1,
       "error: config: peer alpha endpoint \"0.0.0.0:7000\": the unspecified address is not "
       "reachable\n"},
      {"anchor named like this node",
       {"-name", "alpha", "-invite", "self-anchor.toml"},
       "",
       1,
       "error: config: node name \"ALPHA\" collides with another node name (names are compared "
       "case-insensitively because DNS resolves them that way)\n"},
  };
  // Taken after the input files above are written, so a config or temporary file left by any row
  // shows as a difference.
  const std::vector<std::string> before = Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    // An empty err does not mean silence: it marks the row whose message ends in parser wording,
    // of which only the beginning is checked.
    if (c.err.empty()) {
      EXPECT_EQ(r.err.rfind("error: -invite: invite: not a valid invitation: toml: line ", 0), 0u)
          << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(Entries(), before);
  }
}

TEST_F(VelnctlTest, InitRefusesExistingFileBeforeReadingAnyKey) {
  // The contents are no valid config and the mode is too open, yet the refusal is the same: the
  // file's existence is enough.
  WriteFile("veln.toml", "old contents\n", 0644);
  const std::string refusal =
      "error: veln.toml already exists; refusing to overwrite it. The identity in that file is "
      "how your peers recognise this node \xe2\x80\x94 replacing it removes you from every "
      "peer's whitelist. Use -force if that is what you want\n";
  // Even with conflicting PSK sources the refusal comes first, with status 1.
  RunResult r = Run({"init", "-name", "a", "-join", "-psk-stdin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, refusal);

  // In-process, to see that standard input was left unread.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Seven bytes fit in the pipe, so this cannot block with no reader yet. Closing the writing end
  // afterwards means that the read further down would return 0, not hang, if the command had
  // consumed the input.
  ASSERT_EQ(write(fds[1], "secret\n", 7), 7);
  close(fds[1]);
  std::ostringstream out, err;
  Streams io{fds[0], out, err};
  // runInit takes the arguments after the command word. The output path is the full one, since
  // this call runs in the test's own working directory.
  const std::vector<std::string> args = {"-name", "a", "-psk-stdin", "-out", Path("veln.toml")};
  CmdStatus st = runInit(args, io);
  ASSERT_FALSE(st);
  // Not a usage error, so fatalUsage turns it into status 1, the same as the binary gave above.
  EXPECT_FALSE(st.error().usage);
  EXPECT_EQ(fatalUsage(st, err), 1);
  char buf[16];
  // The seven bytes are still waiting, so no key was read before the refusal.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 7);
  close(fds[0]);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ReadFile("veln.toml"), "old contents\n");

  // -force replaces it with a new identity and mode 0600.
  RunResult forced = Run({"init", "-name", "a", "-force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  // The file replaced had mode 0644, so the old mode is not carried over.
  EXPECT_EQ(Mode("veln.toml"), 0600u);
  EXPECT_TRUE(config::Load(Path("veln.toml")));
}

TEST_F(VelnctlTest, InviteCommand) {
  base::Result<config::Config> cfg = config::Generate("alpha", kPSK);
  ASSERT_TRUE(cfg);
  cfg->Services = {{"web", "tcp", 80}};
  ASSERT_TRUE(cfg->Save(Path("veln.toml")));
  base::Result<config::IdentityKeys> id = cfg->Identity();
  ASSERT_TRUE(id);

  // -endpoint may be repeated and the values keep their order. The second is written with two
  // dashes and =, and its IPv6 address needs the brackets to set the port apart.
  RunResult ok = Run({"invite", "-endpoint", "203.0.113.7:7000", "--endpoint=[2001:db8::7]:7000"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out, "psk = \"" + kPSK + "\"\n\n[anchor]\n  name = \"alpha\"\n  pubkey = \"" +
                        id->public_key.String() +
                        "\"\n  endpoints = [\"203.0.113.7:7000\", \"[2001:db8::7]:7000\"]\n\n"
                        "  [[anchor.services]]\n    name = \"web\"\n    proto = \"tcp\"\n"
                        "    port = 80\n");

  // invite accepts the unspecified address as an endpoint; it is init that refuses an invitation
  // holding it, as InitFailuresWriteNothing shows.
  RunResult unspecified = Run({"invite", "-endpoint", "0.0.0.0:7000"});
  EXPECT_EQ(unspecified.code, 0) << unspecified.err;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact, or a prefix when ending in "..."
  };
  // A missing -endpoint is a usage error even when the config exists. A host name in place of a
  // literal address gives status 1, since the flag itself was well formed.
  const Case cases[] = {
      {{}, 2, "error: invite: at least one -endpoint is required\n"},
      {{"-config", "veln.toml"}, 2, "error: invite: at least one -endpoint is required\n"},
      {{"-endpoint", "1.2.3.4:7000", "more"},
       2,
       "error: invite takes no arguments, got \"more\"; flags must come before arguments (a "
       "flag written after an argument is not read as a flag)\n"},
      {{"-endpoint"},
       2,
       "flag needs an argument: -endpoint\n" + kInviteListing +
           "error: flag needs an argument: -endpoint\n"},
      {{"-endpoint", "alpha.example.net:7000"},
       1,
       "error: invite: anchor endpoint \"alpha.example.net:7000\": ..."},
      {{"-endpoint", "1.2.3.4:7000", "-config", "none.toml"},
       1,
       "error: stat none.toml: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"invite"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    RunResult r = Run(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix.
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(VelnctlTest, InviteThenJoinGivesTheAnchorAsOnlyPeer) {
  // Runs the whole exchange with the binary alone: alpha creates a network, writes an invitation
  // to standard output, and beta joins with it.
  ASSERT_EQ(Run({"init", "-name", "alpha", "-out", "a.toml"}).code, 0);
  RunResult inv = Run({"invite", "-config", "a.toml", "-endpoint", "198.51.100.1:7000"});
  ASSERT_EQ(inv.code, 0) << inv.err;
  // The invitation is used exactly as printed, so this also shows that invite's output is a file
  // init can read.
  WriteFile("invite.toml", inv.out);

  RunResult join = Run({"init", "-name", "beta", "-out", "b.toml", "-invite", "invite.toml"});
  ASSERT_EQ(join.code, 0) << join.err;
  EXPECT_EQ(join.err, "");
  base::Result<config::Config> joined = config::Load(Path("b.toml"));
  ASSERT_TRUE(joined);
  // The joining node's own key, which its output has to put into the command for alpha's operator.
  const std::string b_key = joined->Identity()->public_key.String();
  // After the join: what the introducer's operator runs, and what happens until then.
  EXPECT_EQ(join.out,
            ExpectedShow("b.toml") +
                "\njoined an existing network; config written to b.toml\n"
                "\nnext: alpha ignores this node until its operator adds it. Send them the stanza\n"
                "above, or ask them to run:\n\n  velnctl peers add -pubkey " +
                b_key +
                " beta\n\n"
                "Then start velnd with this configuration. Until alpha's operator has added\n"
                "this node, velnd logs that alpha does not answer. Once the two are connected,\n"
                "alpha introduces this node to its other peers; their operators see it in\n"
                "'velnctl peers ls' and accept it with 'velnctl peers add beta'.\n");

  base::Result<config::Config> a = config::Load(Path("a.toml"));
  base::Result<config::Config> b = config::Load(Path("b.toml"));
  ASSERT_TRUE(a && b);
  base::Result<config::IdentityKeys> a_id = a->Identity();
  ASSERT_TRUE(a_id);
  EXPECT_EQ(b->NetworkPSK, a->NetworkPSK);
  // The invitation carries the network key and the anchor, and both must arrive unchanged: the
  // same PSK, and alpha's real public key with the endpoint given to invite.
  ASSERT_EQ(b->Peers.size(), 1u);
  EXPECT_EQ(b->Peers[0].Name, "alpha");
  EXPECT_EQ(b->Peers[0].PubKey, a_id->public_key.String());
  EXPECT_EQ(b->Peers[0].Endpoints, std::vector<std::string>{"198.51.100.1:7000"});

  // An independent reader agrees on all three files.
  EXPECT_EQ(Tomllib("invite.toml", "d[\"psk\"] == \"" + a->NetworkPSK +
                                       "\", d[\"anchor\"][\"name\"], d[\"anchor\"][\"endpoints\"]"),
            "True alpha ['198.51.100.1:7000']\n");
  EXPECT_EQ(Tomllib("b.toml", "d[\"network_psk\"] == \"" + a->NetworkPSK +
                                  "\", [(p[\"name\"], p[\"pubkey\"] == \"" +
                                  a_id->public_key.String() + "\") for p in d[\"peers\"]]"),
            "True [('alpha', True)]\n");
  // Joining changes nothing on alpha's side: its file still lists no peer, which is why the advice
  // above asks its operator to add beta. get supplies the empty list if the key is absent.
  EXPECT_EQ(Tomllib("a.toml", "d[\"name\"], d.get(\"peers\", [])"), "alpha []\n");
}

TEST_F(VelnctlTest, JoinPromptsWithEchoOffOnATerminal) {
  // On a terminal both flags prompt and hide the input, unlike the piped case, where -psk-stdin
  // prints no prompt.
  for (const char* flag : {"-join", "-psk-stdin"}) {
    SCOPED_TRACE(flag);
    const std::string out = std::string("t") + flag + ".toml";
    const std::vector<std::string> args = {"init", "-name", "alpha", "-out", out, flag};
    // The function runs in a child on its own terminal. execVelnctl returns only if the exec
    // fails, so otherwise the status seen by Finish is that of velnctl.
    PtyChild run([&] { return execVelnctl(dir_, args); });
    // Typing must wait until echo is off. A key typed earlier would be echoed by the terminal, and
    // the search of the screen below would find it.
    ASSERT_TRUE(run.WaitEchoOff());
    run.Type(kPSK + "\n");
    std::string screen;
    ASSERT_EQ(run.Finish(screen), 0) << screen;
    // Checked after the child has ended: it must leave the terminal as it found it, or the user's
    // shell would go on without echo.
    EXPECT_TRUE(run.EchoOn());
    // The prompt, the line break for the unechoed Enter, then the command's output; the key
    // never appears on screen.
    EXPECT_EQ(screen.rfind("Network PSK: \r\nname:         alpha\r\n", 0), 0u) << screen;
    EXPECT_EQ(screen.find(kPSK), std::string::npos);
    EXPECT_NE(screen.find("joined an existing network"), std::string::npos);
    base::Result<config::Config> cfg = config::Load(Path(out));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->NetworkPSK, kPSK);
  }
}

TEST(CliTest, FatalUsageAndInteractive) {
  std::ostringstream err;
  // Success gives 0 and prints nothing. The stream is shared by all four calls, so the comparison
  // at the end, which holds three lines, proves that too.
  EXPECT_EQ(fatalUsage(CmdStatus{}, err), 0);
  EXPECT_EQ(fatalUsage(usagef("-name is required"), err), 2);
  EXPECT_EQ(fatalUsage(std::unexpected(CommandError(base::Error("boom"))), err), 1);
  EXPECT_EQ(fatalIf(base::Fail("bad"), err), 1);
  EXPECT_EQ(err.str(), "error: -name is required\nerror: boom\nerror: bad\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(interactive(fds[0]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(interactive(fds[0]));  // closed: cannot be examined
  int master, slave;
  // The slave side of a pseudo-terminal counts as a terminal, so the test gives the same answer
  // when it is run without one, as on a build server.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(interactive(slave));
  close(master);
  close(slave);
}

}  // namespace
}  // namespace veln::velnctl
