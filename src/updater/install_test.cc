// Putting the executables in place (rename or privileged install), the version line, and the
// restart step, with sudo and systemctl replaced where they would reach the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"
#include "updater/test_util.h"
#include "updater/updater.h"

namespace veln::updater {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;

// Directory order is unspecified, so the names are sorted for comparison. Dot files are listed
// too, which is how the tests notice leftover staged files.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_);
    fs::create_directories(bin_);
    // The padded version line gives install something to trim. The scripts are really run, so the
    // version step needs no fake.
    writeExe(src_ + "/velnd", "#!/bin/sh\necho '  velnd v9.9.9  '\n");
    writeExe(src_ + "/velnctl", "#!/bin/sh\necho velnctl\n");
    std::ofstream(bin_ + "/velnd") << "old velnd";
    std::ofstream(bin_ + "/velnctl") << "old velnctl";
  }
  static void writeExe(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement. The file is thus complete
    // before it is made executable, and no writer is left open when a test runs it.
    std::ofstream(path) << text;
    fs::permissions(path, static_cast<fs::perms>(0755));
  }

  // Must stay above src_ and bin_, whose initialisers call it; members are initialised in the
  // order they are declared.
  testing::TempDir dir_{"veln-update-inst"};
  std::string src_ = dir_.Sub("src");
  std::string bin_ = dir_.Sub("bin");
  std::ostringstream out_;
  System sys_;
};

// Uses the System as constructed, so the real write probe, renames and version run take part.
TEST_F(InstallTest, RenamesBothIntoAWritableDirectory) {
  ASSERT_TRUE(install(src_, bin_, out_, sys_));
  EXPECT_EQ(out_.str(), "update: installed velnd + velnctl to " + bin_ + " (velnd v9.9.9)\n");
  EXPECT_EQ(readAll(bin_ + "/velnctl"), "#!/bin/sh\necho velnctl\n");
  struct stat st;
  ASSERT_EQ(stat((bin_ + "/velnd").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so the check fails if any of them is set
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Exactly the two targets: staged files and the write probe are gone.
  EXPECT_EQ(listDir(bin_), (std::vector<std::string>{"velnctl", "velnd"}));
}

TEST_F(InstallTest, VersionSuffixOnlyWhenVelndRuns) {
  // The script prints a line and then exits with 3, which shows that the exit status decides and
  // not the presence of output.
  writeExe(src_ + "/velnd", "#!/bin/sh\necho broken; exit 3\n");
  ASSERT_TRUE(install(src_, bin_, out_, sys_));
  EXPECT_EQ(out_.str(), "update: installed velnd + velnctl to " + bin_ + "\n");
}

TEST_F(InstallTest, RenameFailuresSayWhatWasReplaced) {
  struct Case {
    const char* blocked;  // made a non-empty directory, so renaming onto it fails
    std::string err_tail;
    std::string velnd_after;
  };
  // velnd is renamed first. Blocking it leaves both old, while blocking velnctl leaves a new velnd
  // beside it, and the second case checks that by content. "dir" marks the case where velnd is the
  // blocking directory and has no content to read.
  const Case cases[] = {
      {"velnd", ": is a directory (replaced: none; NOT replaced: velnd, velnctl)", "dir"},
      {"velnctl", ": is a directory (replaced: velnd; NOT replaced: velnctl)",
       "#!/bin/sh\necho '  velnd v9.9.9  '\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    // SetUp left plain files under both names, so bin_ is rebuilt for each case with a directory
    // in place of the blocked one.
    fs::remove_all(bin_);
    fs::create_directories(bin_ + "/" + c.blocked + "/keep");
    if (std::string(c.blocked) != "velnd") std::ofstream(bin_ + "/velnd") << "old velnd";
    base::Status st = install(src_, bin_, out_, sys_);
    ASSERT_FALSE(st.has_value());
    const std::string& text = st.error().text();
    // Only the start and the end of the text are compared, because the staged name between them
    // has a random suffix.
    EXPECT_TRUE(text.starts_with(base::StrCat("installing ", c.blocked, " to ", bin_, ": rename ",
                                              bin_, "/.", c.blocked, ".tmp")))
        << text;
    EXPECT_TRUE(text.ends_with(c.err_tail)) << text;
    if (c.velnd_after != "dir") {
      EXPECT_EQ(readAll(bin_ + "/velnd"), c.velnd_after);
    }
    // No staged file is left behind.
    for (const std::string& name : listDir(bin_)) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

TEST_F(InstallTest, StagingFailureRemovesWhatWasStaged) {
  // velnd comes first and is staged successfully before velnctl turns out to be missing, so there
  // is one staged file to clean up.
  fs::remove(src_ + "/velnctl");
  base::Status st = install(src_, bin_, out_, sys_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "staging velnctl in " + bin_ + ": open " + src_ +
                                   "/velnctl: no such file or directory");
  EXPECT_EQ(listDir(bin_), (std::vector<std::string>{"velnctl", "velnd"}));
  // velnd is still the old one although its new copy was ready: no rename happens until both are
  // staged.
  EXPECT_EQ(readAll(bin_ + "/velnd"), "old velnd");
}

TEST_F(InstallTest, DirectoryNotWritableUsesSudoInstall) {
  std::vector<std::vector<std::string>> commands;
  // Forces the sudo path although bin_ is writable, so the real install command can do its work
  // without privileges.
  sys_.writable = [](const std::string&) { return false; };
  sys_.run = [&](const base::ProcessSpec& spec) {
    std::vector<std::string> cmd{spec.program};
    cmd.insert(cmd.end(), spec.args.begin(), spec.args.end());
    commands.push_back(cmd);
    // The version check runs velnd directly; it is recorded like the others but executed
    // unchanged.
    if (spec.program != "sudo") return base::RunProcess(spec);
    // Run the install without sudo; its output goes to the update's output.
    base::ProcessSpec real = spec;
    // Turns {"sudo", "install", "-m", ...} into {"install", "-m", ...}. The copied spec keeps its
    // other settings, among them the output callback.
    real.program = spec.args[0];
    real.args.erase(real.args.begin());
    if (spec.on_output) spec.on_output("[sudo] ok\n");
    return base::RunProcess(real);
  };
  ASSERT_TRUE(install(src_, bin_, out_, sys_));
  // The order counts: both installs come first and then the version check, which must see the new
  // velnd.
  EXPECT_EQ(commands,
            (std::vector<std::vector<std::string>>{
                {"sudo", "install", "-m", "755", src_ + "/velnd", bin_ + "/velnd"},
                {"sudo", "install", "-m", "755", src_ + "/velnctl", bin_ + "/velnctl"},
                {bin_ + "/velnd", "-version"}}));
  // "[sudo] ok" appears twice, once per executable, and before the summary, which shows that
  // command output is passed on as it arrives.
  EXPECT_EQ(out_.str(), "[sudo] ok\n[sudo] ok\nupdate: installed velnd + velnctl to " + bin_ +
                            " (velnd v9.9.9)\n");
  EXPECT_EQ(readAll(bin_ + "/velnctl"), "#!/bin/sh\necho velnctl\n");
}

TEST_F(InstallTest, SudoFailureStopsAndKeepsWhatIsInstalled) {
  int calls = 0;
  sys_.writable = [](const std::string&) { return false; };
  // Runs nothing: the first call succeeds and the second, for velnctl, fails.
  sys_.run = [&](const base::ProcessSpec&) {
    base::ProcessResult r;
    if (++calls == 2) r.status = base::Fail("exit status 1");
    return r;
  };
  base::Status st = install(src_, bin_, out_, sys_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "installing velnctl to " + bin_ + ": exit status 1");
  // Two calls and no third: after the failure install returns without asking velnd for its
  // version.
  EXPECT_EQ(calls, 2);
}

TEST(WritableTest, ProbesWithATemporaryFile) {
  testing::TempDir dir("veln-update-w");
  EXPECT_TRUE(writable(dir.Sub("")));
  // The probe file must be gone again, or each check would leave one in the install directory.
  EXPECT_TRUE(fs::is_empty(dir.Sub("")));
  EXPECT_FALSE(writable(dir.Sub("missing")));
}

TEST(RestartTest, UnitSystemctlAndSudo) {
  // An empty command means that run was not called; an empty err means that restart must succeed.
  struct Case {
    const char* name;
    std::string unit;
    bool have_systemctl;
    bool sudo_ok;
    std::string out, err;
    std::vector<std::string> command;
  };
  const std::string hint =
      "update: to run the new binary, restart velnd (e.g. sudo systemctl restart <unit>) "
      "\u2014\n        a restart briefly drops tunnels; velnctl reload does NOT swap the "
      "binary.\n";
  // The first two cases succeed without running anything. In the last one the "restarting" line is
  // already out when the command fails, and the "restarted" line must not follow.
  const Case cases[] = {
      {"no unit", "", true, true, hint, "", {}},
      {"no systemctl", "velnd", false, true,
       "update: -service velnd set but systemctl not found; restart it manually.\n", "", {}},
      {"restarted", "velnd.service", true, true,
       "update: restarting velnd.service (briefly drops tunnels)...\n"
       "update: velnd.service restarted on the new binary.\n",
       "", {"sudo", "systemctl", "restart", "velnd.service"}},
      {"failed", "velnd", true, false, "update: restarting velnd (briefly drops tunnels)...\n",
       "restarting velnd: exit status 5", {"sudo", "systemctl", "restart", "velnd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    System sys;
    // Fresh in each round, so a command from an earlier case cannot pass for one from this case.
    std::vector<std::string> command;
    sys.look_path = [&](std::string_view name) -> base::Result<std::string> {
      // restart looks up systemctl only; sudo is run without such a check.
      EXPECT_EQ(name, "systemctl");
      if (c.have_systemctl) return std::string("/bin/systemctl");
      return base::Fail("not found");
    };
    sys.run = [&](const base::ProcessSpec& spec) {
      command = {spec.program};
      command.insert(command.end(), spec.args.begin(), spec.args.end());
      // The result counts as success unless a failure is put in its status.
      base::ProcessResult r;
      if (!c.sudo_ok) r.status = base::Fail("exit status 5");
      return r;
    };
    std::ostringstream out;
    base::Status st = restart(c.unit, out, sys);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(command, c.command);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace veln::updater
