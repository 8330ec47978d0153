/*
 * Runs WriteFileAtomic against a real temporary directory and checks both what a successful
 * replacement leaves there (content, mode, owner) and what a failed one leaves untouched. The
 * fixture gives each test a fresh directory plus helpers that read files, modes and names back
 * without going through the code under test. Several tests compare the full directory listing,
 * because a leftover temporary file would show only there. Work that changes the user or a
 * resource limit runs in a forked child, which answers with an exit code; the parent then inspects
 * the files.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

namespace veln::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veln_atomic_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // GoogleTest calls this even when an ASSERT ended the test early, so failing tests also clean
  // up. remove_all deletes symbolic links themselves and does not follow them.
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened gives "" just as an empty file does, so an empty result alone
  // does not prove that the file exists.
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets up the files that are there beforehand with a plain truncating write, whose mode comes
  // from the umask. Tests that depend on the old mode set it with chmod afterwards.
  static void WriteText(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Uses lstat, so a symbolic link is reported as a link and not as its target. The result
  // includes the file type bits: mask with 07777 to compare permissions, or use S_ISREG for the
  // type.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode;
  }
  // Sorted because directory_iterator promises no order. Names starting with a dot are listed too,
  // so a forgotten ".veln.toml.tmp..." would make the comparison fail.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs fn in a child process and returns its exit status (fn's return value), so a test can
  // change its user or resource limits without touching the test process.
  static int InChild(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    // _exit skips the atexit handlers and stdio flushing inherited from the test process. A failed
    // EXPECT in here would be lost to the parent, which is why the callbacks return a distinct
    // code for each step.
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus the signal number, for example 111 for SIGSEGV
    // (11), which stays clear of the codes 10 to 13 used by the callbacks.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, CreatesFileWithExactModeAndNoLeftovers) {
  fs::path p = dir_ / "veln.toml";
  // With this umask a mode passed only to open would come out as 0644 & ~077 = 0600. The umask
  // belongs to the whole process, so it is restored before the ASSERT that may leave the test.
  mode_t old_umask = ::umask(077);
  Status s = WriteFileAtomic(p, std::string_view("hello\n"), 0644);
  ::umask(old_umask);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(ReadAll(p), "hello\n");
  EXPECT_TRUE(S_ISREG(Mode(p)));
  EXPECT_EQ(Mode(p) & 07777, 0644u);  // the mode is set explicitly, not through the umask
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});

  // Empty content and binary content.
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view(""), 0600).has_value());
  EXPECT_EQ(ReadAll(p), "");
  std::vector<uint8_t> bin = {0, 1, 2, 0xff, 0};
  ASSERT_TRUE(WriteFileAtomic(p, bin, 0600).has_value());
  // The explicit length 5 is needed: built from the literal alone, the string would stop at its
  // leading NUL and be empty.
  EXPECT_EQ(ReadAll(p), std::string("\0\1\2\xff\0", 5));
}

TEST_F(AtomicFileTest, ReplacesExistingFileWhateverItsMode) {
  fs::path p = dir_ / "veln.toml";
  // The old text is longer so that overwriting in place without truncating would leave a visible
  // tail.
  WriteText(p, "old content that is longer than the new one\n");
  // Differs from the 0600 requested below, which shows that the new mode comes from the argument
  // and not from the old file.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // A reader holding the old file keeps seeing the old content.
  std::ifstream reader(p);
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("new\n"), 0600).has_value());
  EXPECT_EQ(ReadAll(p), "new\n");
  EXPECT_EQ(Mode(p) & 07777, 0600u);
  std::string line;
  // The stream was opened before the replacement and is first read here. The old inode lives on
  // while it is held open, so the old line is still there; truncating the file in place would have
  // lost it.
  std::getline(reader, line);
  EXPECT_EQ(line, "old content that is longer than the new one");
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});
}

TEST_F(AtomicFileTest, ReplacesSymlinkInsteadOfFollowingIt) {
  fs::path target = dir_ / "target";
  fs::path link = dir_ / "link.toml";
  WriteText(target, "target\n");
  fs::create_symlink(target, link);
  ASSERT_TRUE(WriteFileAtomic(link, std::string_view("new\n"), 0600).has_value());
  EXPECT_TRUE(S_ISREG(Mode(link)));
  EXPECT_EQ(ReadAll(link), "new\n");
  EXPECT_EQ(ReadAll(target), "target\n");
}

// Root replacing a file that a service account owns leaves it owned by that account, so the
// account can still read it (mode 0600); a user cannot take over another user's file.
TEST_F(AtomicFileTest, KeepsTheOwnerAndGroupOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  constexpr uid_t kService = 65534;
  constexpr gid_t kServiceGroup = 65533;
  // mkdtemp creates the directory with mode 0700, and the child below must be able to pass through
  // it as another user.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  fs::path p = dir_ / "veln.toml";
  WriteText(p, "old\n");
  ASSERT_EQ(::chown(p.c_str(), kService, kServiceGroup), 0);
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("new\n"), 0600).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kService);
  EXPECT_EQ(st.st_gid, kServiceGroup);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The owner reads the new file.
  EXPECT_EQ(InChild([&] {
              // The group has to change first: once the user ID is no longer root, the process may
              // not switch to another group. Codes 10, 11 and 12 tell which step failed.
              if (::setresgid(kServiceGroup, kServiceGroup, kServiceGroup) != 0) return 10;
              if (::setresuid(kService, kService, kService) != 0) return 11;
              return ReadAll(p) == "new\n" ? 0 : 12;
            }),
            0);

  // A symbolic link is replaced by a file of the writer's own.
  fs::path link = dir_ / "link.toml";
  fs::create_symlink(p, link);
  // lchown changes the link itself; chown would follow it to p.
  ASSERT_EQ(::lchown(link.c_str(), kService, kServiceGroup), 0);
  ASSERT_TRUE(WriteFileAtomic(link, std::string_view("mine\n"), 0600).has_value());
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Another user may write in the directory but not take over root's file.
  fs::path rootfile = dir_ / "root.toml";
  WriteText(rootfile, "root's\n");
  // Mode 0777 without the sticky bit would let any user rename over root's file, so the refusal
  // has to come from the attempt to keep the owner.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(InChild([&] {
              if (::setresuid(kService, kService, kService) != 0) return 10;
              Status s = WriteFileAtomic(rootfile, std::string_view("taken\n"), 0600);
              if (s.has_value()) return 11;
              // An unprivileged process may not give its file to root, so chown fails with EPERM.
              if (s.error().sys_errno() != EPERM) return 12;
              // rfind with position 0 is a "starts with" test; the rest of the temporary name
              // varies. The text shows that the failing call was chown on the temporary file.
              if (s.error().text().rfind("chown " + dir_.string() + "/.root.toml.tmp", 0) != 0) {
                return 13;
              }
              return 0;
            }),
            0);
  EXPECT_EQ(ReadAll(rootfile), "root's\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.toml", "root.toml", "veln.toml"}));
}

TEST_F(AtomicFileTest, RenameFailureRemovesTempAndNamesIt) {
  // A non-empty directory at the path cannot be replaced by a file.
  fs::path p = dir_ / "veln.toml";
  fs::create_directory(p);
  WriteText(p / "inner", "keep\n");
  Status s = WriteFileAtomic(p, std::string_view("new\n"), 0600);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().sys_errno(), EISDIR);
  // regex_match must cover the whole message, so both the temporary and the final path have to
  // appear; [0-9]+ stands for the part of the name that varies.
  const std::regex want("rename " + dir_.string() + "/\\.veln\\.toml\\.tmp[0-9]+ " + p.string() +
                        ": is a directory");
  EXPECT_TRUE(std::regex_match(s.error().text(), want)) << s.error().text();
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});
  EXPECT_EQ(ReadAll(p / "inner"), "keep\n");
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtCreate) {
  fs::path p = dir_ / "nope" / "veln.toml";
  Status s = WriteFileAtomic(p, std::string_view("x"), 0600);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().sys_errno(), ENOENT);
  // The first step to fail is opening the temporary file beside the destination, so the message
  // names that path. The missing parent is reported, not created.
  const std::regex want("open " + dir_.string() +
                        "/nope/\\.veln\\.toml\\.tmp[0-9]+: no such file or directory");
  EXPECT_TRUE(std::regex_match(s.error().text(), want)) << s.error().text();
}

TEST_F(AtomicFileTest, UnwritableDirectoryChangesNothing) {
  fs::path p = dir_ / "veln.toml";
  WriteText(p, "old\n");
  // With root as the owner, 0755 lets user 65534 look names up here but not create any, which
  // gives the EACCES expected below.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  int rc = InChild([&] {
    // Root may write anywhere: become an ordinary user first.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return 10;
    Status s = WriteFileAtomic(p, std::string_view("new\n"), 0600);
    if (s.has_value()) return 11;
    if (s.error().sys_errno() != EACCES) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadAll(p), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});
}

TEST_F(AtomicFileTest, WriteFailureKeepsOldFileAndRemovesTemp) {
  fs::path p = dir_ / "veln.toml";
  WriteText(p, "old\n");
  // SIGXFSZ would kill the child by default, and InChild would report the signal instead of the
  // write error. The limit set here ends with the child.
  int rc = InChild([&] {
    // A file size limit makes the write fail part way with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      .rlim_cur = 4096, .rlim_max = 4096
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    // Far above the 4096-byte limit: a write can first succeed with a short count, and the next
    // one then fails with EFBIG. A partly filled temporary file therefore exists when the error
    // occurs.
    std::string big(100000, 'x');
    Status s = WriteFileAtomic(p, big, 0600);
    if (s.has_value()) return 11;
    if (s.error().sys_errno() != EFBIG) return 12;
    if (s.error().text().rfind("write " + dir_.string() + "/.veln.toml.tmp", 0) != 0) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadAll(p), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});
}

TEST_F(AtomicFileTest, RelativePathUsesCurrentDirectory) {
  // The current directory is shared by the whole process, so it is put back before the ASSERT that
  // could leave the test.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  // A bare name has an empty parent path, so the temporary file must end up in the current
  // directory.
  Status s = WriteFileAtomic("rel.toml", std::string_view("r\n"), 0600);
  fs::current_path(cwd);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(ReadAll(dir_ / "rel.toml"), "r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"rel.toml"});
}

}  // namespace
}  // namespace veln::base
