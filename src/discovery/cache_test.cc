/*
 * Drives SaveCache and LoadCache against real files, since what matters here is on-disk behaviour:
 * exact bytes, file mode, error text and what stays behind after a failure. Each test gets its own
 * temporary directory, and file contents are planted or inspected directly so that loading and
 * saving can be checked apart. Failures that need changed process state, such as a dropped user id
 * or a file size limit, are provoked in a forked child whose exit code carries the verdict back.
 * The last test hands a saved file to Python as an independent JSON reader.
 */
#include "discovery/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/keys.h"

namespace veln::discovery {
namespace {

namespace fs = std::filesystem;
using base::AddrPort;
using ::testing::ElementsAre;
using testing::EP;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Pair;
using ::testing::StartsWith;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "cache_test.XXXXXX";
    // mkdtemp replaces the trailing X characters inside the buffer itself, so it needs the mutable
    // data() and tmpl holds the real name only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "veln.state";
  }
  void TearDown() override {
    // A test may end while the directory is still read-only; without write permission an ordinary
    // user could not remove the entries in it.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  static void WriteText(const fs::path& p, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next call reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the directory other than the cache file itself.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "veln.state") out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(CacheTest, MissingFileIsEmptyCache) {
  auto got = LoadCache(path_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(CacheTest, LoadSkipsBadMembers) {
  const std::string k1 = Key(1).String(), k2 = Key(2).String(), k3 = Key(3).String();
  // Only the k2 and k1 members are usable. The others fail one at a time: a key that is no key, a
  // host name in place of an address, a null value, and an address without a port. A null member
  // is skipped, while a number or object member makes the whole file an error.
  WriteText(path_,
            "{\n"
            "  \"" +
                k2 +
                "\": \"[fe80::1%en0]:7000\",\n"
                "  \"not a key\": \"192.0.2.9:7000\",\n"
                "  \"" +
                k3 +
                "\": \"example.com:7000\",\n"
                "  \"" +
                Key(4).String() +
                "\": null,\n"
                "  \"" +
                Key(5).String() +
                "\": \"192.0.2.5\",\n"
                "  \"" +
                k1 +
                "\": \"203.0.113.5:7000\"\n"
                "}");
  auto got = LoadCache(path_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // ElementsAre checks order too: k2 comes first in the file, yet the map yields Key(1) before
  // Key(2).
  EXPECT_THAT(*got, ElementsAre(Pair(Key(1), EP("203.0.113.5:7000")),
                                Pair(Key(2), EP("[fe80::1%en0]:7000"))));
}

TEST_F(CacheTest, UndecodableFilesAreErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_suffix;  // after "discovery: decode <path>: "
  };
  const Case cases[] = {
      {"array", "[\"a\"]", "not a JSON object"},
      {"string", "\"x\"", "not a JSON object"},
      {"number member", "{\"" + Key(1).String() + "\": 7000}",
       "member \"" + Key(1).String() + "\" is not a string"},
      {"object member", "{\"a\": {}}", "member \"a\" is not a string"},
      {"not json", "veln", "[json.exception.parse_error.101]"},
      {"empty file", "", "[json.exception.parse_error.101]"},
      {"trailing garbage", "{} x", "[json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path_, c.text);
    auto got = LoadCache(path_);
    ASSERT_FALSE(got.has_value());
    // Only the start is compared because the JSON library continues its message after the error
    // id.
    EXPECT_THAT(got.error().text(),
                StartsWith("discovery: decode " + path_.string() + ": " + c.want_suffix));
  }

  // A document that is just null loads as an empty cache, unlike the other non-object documents
  // above.
  WriteText(path_, "null");
  auto null_doc = LoadCache(path_);
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_THAT(*null_doc, IsEmpty());
}

TEST_F(CacheTest, UnreadableFileIsAnError) {
  // A directory in the file's place fails to read for root as well, which a file with its read
  // permission removed would not.
  fs::create_directory(path_);
  auto got = LoadCache(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "discovery: read " + path_.string() + ": is a directory");
}

TEST_F(CacheTest, SaveWritesSortedIndentedJsonWithMode0600) {
  ASSERT_TRUE(SaveCache(path_, {}).has_value());
  EXPECT_EQ(ReadText(path_), "{}");
  // perms::all includes the set-id and sticky bits, so the mode must be exactly 0600 with nothing
  // extra set.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Key(0xff) sorts before Key(1) by text ("//8..." < "AQE..."), the reverse of the byte order.
  const EndpointMap cache = {{Key(1), EP("[fe80::1%en0]:7000")},
                             {Key(0xff), EP("203.0.113.5:65535")}};
  ASSERT_TRUE(SaveCache(path_, cache).has_value());
  // The expected text has no newline after the closing brace.
  EXPECT_EQ(ReadText(path_), "{\n  \"" + Key(0xff).String() + "\": \"203.0.113.5:65535\",\n  \"" +
                                 Key(1).String() + "\": \"[fe80::1%en0]:7000\"\n}");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(Leftovers(), IsEmpty());

  auto back = LoadCache(path_);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cache);
}

TEST_F(CacheTest, SaveTightensModeOfExistingFile) {
  WriteText(path_, "{}");
  // The file starts as 0744, so a save that kept the existing mode would fail the check below.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(SaveCache(path_, {{Key(1), EP("192.0.2.1:1")}}).has_value());
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Runs fn in a child process and returns its exit status (or -1 when it did not exit).
int InChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, so the child neither repeats buffered test
  // output nor goes on to run the remaining tests.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  // The fork failure is tested first, because waitpid with -1 would wait for any child instead of
  // reporting the error.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Child exit codes of the failure cases.
constexpr int kFailedAsWanted = 0, kSucceeded = 1, kWrongError = 2, kSetupFailed = 3;

TEST_F(CacheTest, FailedSaveKeepsOldFileAndLeavesNoTemporary) {
  const std::string old_text = "{\n  \"" + Key(7).String() + "\": \"192.0.2.7:7\"\n}";
  const EndpointMap cache = {{Key(1), EP("192.0.2.1:1")}, {Key(2), EP("192.0.2.2:2")}};
  // Returns an exit code instead of using EXPECT macros, since a failure recorded inside a child
  // would never reach the parent's test result.
  auto save_expecting = [&](int want_errno) {
    base::Status st = SaveCache(path_, cache);
    if (st) return kSucceeded;
    if (st.error().sys_errno() != want_errno) return kWrongError;
    return kFailedAsWanted;
  };

  {
    SCOPED_TRACE("directory not writable");
    WriteText(path_, old_text);
    // Mode 0555 still lets the file be found and read, but no entry can be created, renamed or
    // removed in the directory.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    // Root ignores directory modes, so the save runs as an unprivileged user when we are root.
    int rc = InChild([&] {
      // The group must change first: once the user id is dropped, the process no longer has the
      // right to change its group. Both changes stay in the child, so the parent keeps its
      // privileges.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return kSetupFailed;
      return save_expecting(EACCES);
    });
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(rc, kFailedAsWanted);
    EXPECT_EQ(ReadText(path_), old_text);
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
  {
    SCOPED_TRACE("write fails");
    WriteText(path_, old_text);
    int rc = InChild([&] {
      // Writing past the size limit raises SIGXFSZ, which kills the process by default. With the
      // signal ignored, the write fails with EFBIG instead and the save can report it.
      std::signal(SIGXFSZ, SIG_IGN);
      // Eight bytes is less than the JSON for two members, so the save cannot complete. Lowering
      // the hard limit cannot be undone by an unprivileged process, another reason to do it in a
      // child.
      rlimit lim{/*rlim_cur=*/8, /*rlim_max=*/8};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return kSetupFailed;
      return save_expecting(EFBIG);
    });
    EXPECT_EQ(rc, kFailedAsWanted);
    EXPECT_EQ(ReadText(path_), old_text);
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
  {
    SCOPED_TRACE("rename fails");
    fs::remove(path_);
    // A regular file cannot be renamed over a directory, so the save gets as far as replacing the
    // target and fails there. The file inside shows that the directory was left alone.
    fs::create_directory(path_);
    WriteText(path_ / "keep", old_text);
    base::Status st = SaveCache(path_, cache);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("discovery: "));
    EXPECT_EQ(ReadText(path_ / "keep"), old_text);
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
}

TEST_F(CacheTest, PythonJsonReadsWhatWeWrite) {
  const EndpointMap cache = {{Key(1), EP("[fe80::1%en0]:7000")},
                             {Key(2), EP("[2001:db8::1]:1")},
                             {Key(0xfb), EP("198.51.100.10:12345")}};
  ASSERT_TRUE(SaveCache(path_, cache).has_value());
  // Python must decode the same members, and its own canonical rendering (sorted keys, two-space
  // indent) must be byte for byte our file.
  std::string want = "{";
  for (const auto& [k, ep] : cache) {
    want += "'" + k.String() + "': '" + ep.String() + "', ";
  }
  // Every member was appended with a trailing comma and space; cutting those two characters and
  // adding the brace gives a valid Python dict literal.
  want = want.substr(0, want.size() - 2) + "}";
  const std::string script =
      "import json,sys\n"
      "t=open(sys.argv[1]).read()\n"
      "d=json.loads(t)\n"
      "assert d==eval(sys.argv[2]), d\n"
      "assert json.dumps(d,indent=2,sort_keys=True,ensure_ascii=False)==t, t\n";
  const fs::path script_path = dir_ / "check.py";
  WriteText(script_path, script);
  // The dict literal contains single quotes, so it is passed to the shell in double quotes, while
  // the two paths are in single quotes.
  const std::string cmd =
      "python3 '" + script_path.string() + "' '" + path_.string() + "' \"" + want + "\"";
  const int rc = std::system(cmd.c_str());
  // The shell exits with 127 when it cannot find a command, so a machine without Python skips the
  // test instead of failing it.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) GTEST_SKIP() << "no python3";
  EXPECT_EQ(rc, 0) << cmd;
}

}  // namespace
}  // namespace veln::discovery
