/*
 * Checks execRunner against real programs, and the Linux and macOS configurators against the
 * commands they issue and the files they write. Most configurator tests pass a FakeRunner, which
 * records command lines in order and can fail a chosen one, so nothing on the host changes. Two
 * tests instead use the real runner with ScopedPath putting a directory of small scripts first on
 * PATH, which covers the way from configurator through process start to the error text. Tests that
 * depend on files pass a TempDir as the configurator's root, so the host's own /run and /etc play
 * no part.
 */
#include "netcfg/netcfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "netcfg/runner.h"

namespace veln::netcfg {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string; path_
    // takes its copy before the string goes out of scope.
    std::string tmpl = (fs::temp_directory_path() / "netcfg-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as a mismatch
// in the caller's comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is a temporary: it is flushed and closed at the end of its statement, so the script
// is complete before anything runs it. The mode is replaced by 0700 because starting the script
// needs the execute bit.
void WriteScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// Records every command; fails the command whose program and first argument match fail_at.
struct FakeRunner {
  // One entry per command, program and arguments joined by single blanks, so the boundaries
  // between arguments cannot be told from an entry.
  std::vector<std::string> calls;
  std::string fail_at;  // "program arg0"
  // The returned function holds a pointer to this object, so the FakeRunner must stay in place and
  // outlive the configurator that uses it; the tests declare it first.
  Runner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      // Recorded before the failure is decided, so the failing command is counted too.
      calls.push_back(line);
      // Only the first argument takes part in the match: "ip -6" matches both the address and the
      // route command, and the address command is the one that meets it first.
      std::string key = program + (args.empty() ? "" : " " + args[0]);
      if (!fail_at.empty() && key == fail_at) return base::Status(base::Fail("boom"));
      return base::Status{};
    };
  }
};

// Puts `dir` first on PATH for the life of the object.
class ScopedPath {
 public:
  // The old value is copied into a string because the setenv below may invalidate the pointer
  // getenv returned.
  explicit ScopedPath(const fs::path& dir) : old_(getenv("PATH") ? getenv("PATH") : "") {
    // The old entries stay behind dir, so programs that dir does not replace are still found.
    setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Lies inside fd00::/8, the prefix whose route the tests expect.
const base::IPAddr kOverlay = *base::IPAddr::Parse("fd3c:a1b2:c3d4:e5f6:1122:3344:5566:7788");
const base::IPAddr kResolver = *base::IPAddr::Parse("127.0.0.1");

// ---------------------------------------------------------------------------------------------
// execRunner.

TEST(ExecRunnerTest, ReportsHowAProgramFailedWithItsOutput) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;  // empty: success
  };
  // The error text ends in ": " even when no output was collected. In the last case read meets end
  // of file and fails, giving status 5; a line of input would have given 0.
  const Case cases[] = {
      {"success", "true", {}, ""},
      {"exit status and both output streams",
       "sh",
       {"-c", "echo out; echo err >&2; exit 3"},
       "sh [-c echo out; echo err >&2; exit 3]: exit status 3: out\nerr\n"},
      {"not on PATH",
       "veln-no-such-tool",
       {"a", "b"},
       "veln-no-such-tool [a b]: exec: \"veln-no-such-tool\": executable file not found in "
       "$PATH: "},
      {"killed by a signal", "sh", {"-c", "kill -9 $$"}, "sh [-c kill -9 $$]: signal: killed: "},
      {"standard input is empty",
       "sh",
       {"-c", "read x && exit 0; exit 5"},
       "sh [-c read x && exit 0; exit 5]: exit status 5: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = execRunner(c.program, c.args);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a success.
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(ExecRunnerTest, ArgumentsReachTheProgramVerbatim) {
  TempDir dir;
  const fs::path marker = dir.path() / "marker";
  // Mixes substitutions, separators, redirection, quotes and a glob. If a shell expanded it, touch
  // would create the marker file.
  const std::string tricky = "$(touch " + marker.string() + "); `id` ; | > '\" *";
  // printf prints its argument back; a shell in between would have run the substitution.
  base::Status st = execRunner("sh", {"-c", "printf '%s' \"$1\"; exit 1", "sh", tricky});
  // The script exits 1 on purpose: a program's output comes back only in the error text. The "sh"
  // after the script becomes $0, which makes tricky $1.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "sh [-c printf '%s' \"$1\"; exit 1 sh " + tricky + "]: exit status 1: " + tricky);
  EXPECT_FALSE(fs::exists(marker));
}

// ---------------------------------------------------------------------------------------------
// Linux.

TEST(LinuxConfiguratorTest, IssuesTheIpCommandsInOrder) {
  FakeRunner fake;
  linuxConfigurator cfg(fake.runner());
  ASSERT_TRUE(cfg.ConfigureInterface("veln0", kOverlay).has_value());
  ASSERT_TRUE(cfg.RemoveRoute("veln0").has_value());
  // The /128 address covers only the node itself, so the prefix needs its own route, and that
  // comes after the link is up because the kernel refuses a route through a device that is down.
  EXPECT_THAT(fake.calls,
              ElementsAre("ip -6 addr add fd3c:a1b2:c3d4:e5f6:1122:3344:5566:7788/128 dev veln0",
                          "ip link set veln0 up", "ip -6 route add fd00::/8 dev veln0",
                          "ip -6 route del fd00::/8 dev veln0"));
}

TEST(LinuxConfiguratorTest, StopsAtTheFirstFailingStep) {
  for (const char* fail_at : {"ip -6", "ip link"}) {
    SCOPED_TRACE(fail_at);
    FakeRunner fake;
    fake.fail_at = fail_at;
    linuxConfigurator cfg(fake.runner());
    base::Status st = cfg.ConfigureInterface("veln0", kOverlay);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "boom");
    // Failing "ip -6" ends after the address command, one call; failing "ip link" ends after
    // address and link, two calls.
    EXPECT_EQ(fake.calls.size(), std::string(fail_at) == "ip -6" ? 1u : 2u);
    for (const auto& c : fake.calls) EXPECT_EQ(c.find("route"), std::string::npos);
  }
}

TEST(LinuxConfiguratorTest, FailingToolStopsBeforeTheRouteWithItsFullOutput) {
  TempDir dir;
  const fs::path log = dir.path() / "calls";
  // For "ip -6 addr add ..." $2 is addr, so the script logs the call and exits 2. Other calls are
  // logged and succeed, so a configurator that carried on would leave further lines in the log.
  WriteScript(dir.path() / "ip",
              "echo \"ip $*\" >> '" + log.string() +
                  "'\n"
                  "case \"$2\" in addr) echo 'RTNETLINK answers: Operation not permitted' >&2; "
                  "exit 2;; esac\n");
  ScopedPath path(dir.path());
  linuxConfigurator cfg;  // the real runner, finding the fake ip first
  base::Status st = cfg.ConfigureInterface("veln0", kOverlay);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "ip [-6 addr add fd3c:a1b2:c3d4:e5f6:1122:3344:5566:7788/128 dev veln0]: exit status "
            "2: RTNETLINK answers: Operation not permitted\n");
  EXPECT_EQ(ReadFile(log),
            "ip -6 addr add fd3c:a1b2:c3d4:e5f6:1122:3344:5566:7788/128 dev veln0\n");
}

TEST(LinuxConfiguratorTest, RegistersSplitDNSWithResolved) {
  TempDir root;
  // This directory under the root is what makes the configurator take systemd-resolved for
  // running.
  fs::create_directories(root.path() / "run/systemd/resolve");
  FakeRunner fake;
  linuxConfigurator cfg(fake.runner(), root.path());
  ASSERT_TRUE(cfg.RegisterDNS("veln0", kResolver, 5354).has_value());
  ASSERT_TRUE(cfg.RegisterDNS("veln0", *base::IPAddr::Parse("::1"), 53).has_value());
  ASSERT_TRUE(cfg.RevertDNS("veln0").has_value());
  // IPv6 servers need the brackets to keep the port apart from the address. The reverse zone is
  // the prefix's two hex digits in reverse order: fd00::/8 gives d.f.ip6.arpa.
  EXPECT_THAT(fake.calls,
              ElementsAre("resolvectl dns veln0 127.0.0.1:5354", "resolvectl domain veln0 ~veln ~d.f.ip6.arpa",
                          "resolvectl dns veln0 [::1]:53", "resolvectl domain veln0 ~veln ~d.f.ip6.arpa",
                          "resolvectl revert veln0"));

  // A failed first step stops registration.
  FakeRunner failing;
  failing.fail_at = "resolvectl dns";
  linuxConfigurator cfg2(failing.runner(), root.path());
  base::Status st = cfg2.RegisterDNS("veln0", kResolver, 5354);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "boom");
  EXPECT_EQ(failing.calls.size(), 1u);
}

TEST(LinuxConfiguratorTest, WithoutResolvedRegistrationFailsAndRevertIsANoOp) {
  TempDir root;  // no run/systemd/resolve
  FakeRunner fake;
  linuxConfigurator cfg(fake.runner(), root.path());
  base::Status st = cfg.RegisterDNS("veln0", kResolver, 5354);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "netcfg: systemd-resolved is not running; the host will not send queries for veln "
            "names to the node's resolver");
  EXPECT_TRUE(cfg.RevertDNS("veln0").has_value());
  // Covers both calls above: the check for systemd-resolved comes before any command is run.
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST(LinuxConfiguratorTest, RevertOfAVanishedInterfaceIsNoError) {
  TempDir root;
  fs::create_directories(root.path() / "run/systemd/resolve");
  FakeRunner fake;
  // Both reverts below fail in the runner; the results differ only because the interface name is
  // then looked up on the real host, where lo exists and vt-gone-9 does not.
  fake.fail_at = "resolvectl revert";
  linuxConfigurator cfg(fake.runner(), root.path());
  // The device went away with the daemon's TUN handle, and its DNS settings with it.
  EXPECT_TRUE(cfg.RevertDNS("vt-gone-9").has_value());
  // An interface that is still there must report the failure.
  base::Status st = cfg.RevertDNS("lo");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "boom");
}

// ---------------------------------------------------------------------------------------------
// macOS, on a temporary root.

TEST(DarwinConfiguratorTest, IssuesTheIfconfigAndRouteCommands) {
  FakeRunner fake;
  darwinConfigurator cfg(fake.runner());
  ASSERT_TRUE(cfg.ConfigureInterface("utun4", kOverlay).has_value());
  ASSERT_TRUE(cfg.RemoveRoute("utun4").has_value());
  EXPECT_THAT(fake.calls,
              ElementsAre("ifconfig utun4 inet6 fd3c:a1b2:c3d4:e5f6:1122:3344:5566:7788 "
                          "prefixlen 128",
                          "route -n add -inet6 fd00::/8 -interface utun4",
                          "route -n delete -inet6 fd00::/8 -interface utun4"));
}

TEST(DarwinConfiguratorTest, FailingIfconfigStopsBeforeTheRouteWithItsFullOutput) {
  TempDir dir;
  const fs::path log = dir.path() / "calls";
  WriteScript(dir.path() / "ifconfig",
              "echo \"ifconfig $*\" >> '" + log.string() +
                  "'\n"
                  "echo 'ifconfig: ioctl (SIOCAIFADDR): permission denied' >&2\nexit 1\n");
  WriteScript(dir.path() / "route", "echo \"route $*\" >> '" + log.string() + "'\n");
  ScopedPath path(dir.path());
  darwinConfigurator cfg;
  base::Status st = cfg.ConfigureInterface("utun4", kOverlay);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "ifconfig [utun4 inet6 fd3c:a1b2:c3d4:e5f6:1122:3344:5566:7788 prefixlen 128]: exit "
            "status 1: ifconfig: ioctl (SIOCAIFADDR): permission denied\n");
  EXPECT_EQ(ReadFile(log),
            "ifconfig utun4 inet6 fd3c:a1b2:c3d4:e5f6:1122:3344:5566:7788 prefixlen 128\n");
}

TEST(DarwinConfiguratorTest, WritesAndRemovesTheResolverFile) {
  TempDir root;
  // The umask belongs to the whole process; fixing it at 022 keeps the directory modes checked
  // below independent of the environment, since 0777 masked by 022 is 0755.
  const mode_t old_mask = umask(022);
  FakeRunner fake;
  darwinConfigurator cfg(fake.runner(), root.path());
  const fs::path file = root.path() / "etc/resolver/veln";

  // Nothing there yet: revert is no error.
  EXPECT_TRUE(cfg.RevertDNS("utun4").has_value());

  ASSERT_TRUE(cfg.RegisterDNS("utun4", *base::IPAddr::Parse("192.0.2.53"), 53).has_value());
  ASSERT_TRUE(cfg.RegisterDNS("utun4", kResolver, 5354).has_value());
  EXPECT_EQ(ReadFile(file), "nameserver 127.0.0.1\nport 5354\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((root.path() / "etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file);  // the one file

  ASSERT_TRUE(cfg.RevertDNS("utun4").has_value());
  EXPECT_FALSE(fs::exists(file));
  // Reverting again after the file is gone must succeed, so a repeated cleanup does no harm.
  EXPECT_TRUE(cfg.RevertDNS("utun4").has_value());
  // On macOS registration and revert work through the resolver file alone, without running a
  // command.
  EXPECT_THAT(fake.calls, IsEmpty());
  umask(old_mask);
}

TEST(DarwinConfiguratorTest, ReportsWhyTheResolverFileCannotBeWritten) {
  TempDir root;
  // A regular file where a directory is needed makes creating etc/resolver fail with ENOTDIR.
  std::ofstream(root.path() / "etc") << "not a directory";
  FakeRunner fake;
  darwinConfigurator cfg(fake.runner(), root.path());
  base::Status st = cfg.RegisterDNS("utun4", kResolver, 5354);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "netcfg: mkdir " + (root.path() / "etc/resolver").string() + ": not a directory");
  // The system's error number must survive next to the text, so callers can tell causes apart
  // without parsing the message.
  EXPECT_EQ(st.error().sys_errno(), ENOTDIR);
}

}  // namespace
}  // namespace veln::netcfg
