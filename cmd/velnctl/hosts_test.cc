// velnctl hosts: the lines it prints, and the marked block it keeps in a hosts file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/cmd_run.h"
#include "cmd/velnctl/commands.h"
#include "base/atomic_file.h"
#include "config/config.h"
#include "identity/keys.h"
#include "testing/temp_dir.h"

namespace veln::velnctl {
namespace {

// Tests block replacement on plain strings, then the whole command against files in a temporary
// directory. Block wraps lines in the same marker constants the command uses, so expected files
// follow any change to them. The fixture saves a new configuration with fresh keys for each test,
// and Want derives the expected lines from those keys.
std::string Block(const std::string& lines) {
  return std::string(kHostsBegin) + "\n" + lines + std::string(kHostsEnd) + "\n";
}

TEST(HostsTest, ReplaceBlock) {
  const std::string lines = "fd00::1\ta.veln\n";
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // Each want also serves as input for the second check below, so it must be the final form of the
  // file: one block, and a line break at the end.
  const Case cases[] = {
      {"empty file gets the block", "", Block(lines)},
      {"block appended after the host's lines", "127.0.0.1 localhost\n",
       "127.0.0.1 localhost\n" + Block(lines)},
      {"last line without a line break", "127.0.0.1 localhost",
       "127.0.0.1 localhost\n" + Block(lines)},
      {"old block replaced in place, lines around it kept",
       "127.0.0.1 localhost\n" + Block("fd00::9\told.veln\n") + "::1 ip6-localhost\n",
       "127.0.0.1 localhost\n" + Block(lines) + "::1 ip6-localhost\n"},
      {"a second old block goes", Block("x\n") + "mid\n" + Block("y\n"), Block(lines) + "mid\n"},
      {"begin marker without an end takes the rest", "keep\n" + std::string(kHostsBegin) + "\nold\n",
       "keep\n" + Block(lines)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaceHostsBlock(c.file, lines), c.want);
    // Writing again changes nothing.
    EXPECT_EQ(replaceHostsBlock(c.want, lines), c.want);
  }
}

class HostsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names "Self" and "Bob" have capitals so that the lower-casing shows in the output.
    config::Config c = *config::Generate("Self", "");
    self_ = c.Identity()->public_key;
    // Only the public half is kept, since a peer entry needs nothing more.
    peer_ = *identity::GeneratePrivateKey()->Public();
    config::Peer p;
    p.Name = "Bob";
    p.PubKey = peer_.String();
    c.Peers.push_back(p);
    // A fatal failure in SetUp keeps the test body from running without a configuration.
    ASSERT_TRUE(c.Save(cfg_));
  }
  // The node's own line comes first, then the peers in the order they were added.
  std::string Want() const {
    return self_.OverlayAddr().String() + "\tself.veln\n" + peer_.OverlayAddr().String() +
           "\tbob.veln\n";
  }

  // Must stay above cfg_ and hosts_: members are initialised in declaration order, and both paths
  // are made from dir_.
  veln::testing::TempDir dir_{"veln-hosts"};
  std::string cfg_ = dir_.Sub("veln.toml");
  std::string hosts_ = dir_.Sub("hosts");
  identity::PublicKey self_;
  identity::PublicKey peer_;
};

TEST_F(HostsCmdTest, PrintsLowerCaseNamesInConfigurationOrder) {
  CmdRun r = run(cmdHosts, {"-config", cfg_});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Want());
}

TEST_F(HostsCmdTest, WriteKeepsTheFileAndItsMode) {
  // The mode 0640 differs from the 0644 given to a new file, so the check below fails if the old
  // mode is not carried over.
  ASSERT_TRUE(base::WriteFileAtomic(hosts_, std::string_view("127.0.0.1 localhost\n"), 0640));
  CmdRun r = run(cmdHosts, {"-config", cfg_, "-write", "-file", hosts_});
  EXPECT_EQ(r.code, 0) << r.err;
  // The report of a write goes to the error stream, which leaves standard output empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(*readWholeFile(hosts_), "127.0.0.1 localhost\n" + Block(Want()));
  struct stat st;
  ASSERT_EQ(stat(hosts_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A missing file is created.
  const std::string fresh = dir_.Sub("fresh");
  EXPECT_EQ(run(cmdHosts, {"-config", cfg_, "-write", "-file", fresh}).code, 0);
  // With no old content, the block is the entire file.
  EXPECT_EQ(*readWholeFile(fresh), Block(Want()));
}

// Tells the two failure statuses apart: 1 when the work itself fails, 2 when the command line is
// wrong.
TEST_F(HostsCmdTest, Errors) {
  CmdRun r = run(cmdHosts, {"-config", dir_.Sub("missing.toml")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  r = run(cmdHosts, {"-config", cfg_, "extra"});
  EXPECT_EQ(r.code, 2);
  // The message has to quote the argument that was not expected.
  EXPECT_NE(r.err.find("\"extra\""), std::string::npos) << r.err;
  // A hosts file that cannot be written leaves nothing half-done.
  r = run(cmdHosts, {"-config", cfg_, "-write", "-file", dir_.Sub("no/such/dir/hosts")});
  EXPECT_EQ(r.code, 1);
}

}  // namespace
}  // namespace veln::velnctl
