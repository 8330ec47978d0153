// Unpacking under the path-safety rules: what is refused, what is skipped, and that nothing
// lands outside the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "updater/test_util.h"
#include "updater/updater.h"

namespace veln::updater {
namespace {

namespace fs = std::filesystem;
using testutil::Entry;
using testutil::File;

// Pins the corner cases extract relies on: surplus ".." stays in front of a relative path but
// vanishes at the root, an empty result becomes ".", and "..foo" is an ordinary name here although
// extract refuses it.
TEST(CleanPathTest, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"velnd", "velnd"},       {"./velnd", "velnd"},      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},          {"a/../../x", "../x"},     {"../x", "../x"},
      {"/etc/x", "/etc/x"},     {"/../x", "/x"},           {"a/b/../../..", ".."},
      {"", "."},                {".", "."},                {"a/", "a"},
      {"..foo/x", "..foo/x"},   {"x/..", "."},             {"//a", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// Each case is packed into a fresh archive and unpacked into dest, a subdirectory of its own
// temporary directory. After success and failure alike, both the surroundings and the contents of
// dest are inspected.
TEST(ExtractTest, Archives) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // "." stands for the destination itself. The "!" is cut off before the comparison, and the
    // rest must equal the whole error text.
    std::string want;  // the executables' directory below the destination, or "!" + error
  };
  const Entry velnd = File("velnd"), velnctl = File("velnctl");
  // The order of entries matters in some cases. With a/velnd before b/velnctl the last one seen
  // sets the directory, so velnd is the one reported missing. With "../late" at the end, both
  // executables are already on disk when the archive is refused.
  const Case cases[] = {
      {"flat", {velnd, velnctl}, "."},
      {"in a directory",
       {{"veln-v1/", Entry::kDir}, File("veln-v1/velnd"), File("veln-v1/velnctl"),
        File("veln-v1/README", "text", 0644)},
       "veln-v1"},
      {"dot and dot-dot that stay inside", {File("./velnd"), File("a/../velnctl")}, "."},
      {"parent", {File("../x"), velnd, velnctl}, "!unsafe path in tarball: \"../x\""},
      {"absolute", {File("/etc/x"), velnd, velnctl}, "!unsafe path in tarball: \"/etc/x\""},
      {"climbs out through a directory",
       {File("a/../../x"), velnd, velnctl},
       "!unsafe path in tarball: \"a/../../x\""},
      {"dot-dot prefix", {File("..x"), velnd, velnctl}, "!unsafe path in tarball: \"..x\""},
      {"unsafe after the executables", {velnd, velnctl, File("../late")},
       "!unsafe path in tarball: \"../late\""},
      {"symlink named velnd",
       {{"velnd", Entry::kSymlink, 0777, "/bin/sh"}, velnctl},
       "!tarball missing executable velnd"},
      {"hard link named velnctl",
       {velnd, {"velnctl", Entry::kHardlink, 0755, "velnd"}},
       "!tarball missing executable velnctl"},
      {"only links", {{"velnd", Entry::kSymlink, 0777, "/bin/sh"}},
       "!tarball did not contain velnd/velnctl"},
      {"fifo skipped", {{"fifo", Entry::kFifo, 0644, ""}, velnd, velnctl}, "."},
      {"velnd not executable", {File("velnd", "x", 0644), velnctl},
       "!tarball missing executable velnd"},
      {"velnctl a directory", {velnd, {"velnctl/", Entry::kDir}},
       "!tarball missing executable velnctl"},
      {"executables in different directories", {File("a/velnd"), File("b/velnctl")},
       "!tarball missing executable velnd"},
      {"nothing", {File("README", "text", 0644)}, "!tarball did not contain velnd/velnctl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("veln-update-x");
    const std::string dest = dir.Sub("dest");
    fs::create_directories(dest);
    // The file sits exactly where the entry "../x" would land if it were joined to dest unchecked,
    // so such a write would replace its text.
    std::ofstream(dir.Sub("x")) << "canary";
    testutil::WriteTarGz(dir.Sub("a.tar.gz"), c.entries);
    base::Result<std::string> got = extract(dir.Sub("a.tar.gz"), dest);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // The result is the destination joined with the directory inside the archive, without a
      // trailing "/." in the flat case.
      EXPECT_EQ(*got, c.want == "." ? dest : dest + "/" + c.want);
    }
    // Nothing was written beside the destination, and no link was created in it.
    std::ifstream canary(dir.Sub("x"));
    std::string text;
    canary >> text;
    EXPECT_EQ(text, "canary");
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(dir.Sub(""))) outside.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(outside.begin(), outside.end());
    // The archive, the destination and the canary are all that the test itself put here; any
    // further name would be an escaped entry.
    EXPECT_EQ(outside, (std::vector<std::string>{"a.tar.gz", "dest", "x"}));
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      // is_regular_file follows links, so a link to a regular file would pass this line; the next
      // one catches it.
      EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
      EXPECT_FALSE(e.is_symlink()) << e.path();
    }
  }
}

// Traces modes through both steps: 04666 loses its set-user-id bit to become 0666, and the mask
// 022 leaves 0644; 0770 becomes 0750. The name "a/../notes" must also end up as plain notes.
TEST(ExtractTest, FileModesAndContent) {
  testing::TempDir dir("veln-update-x");
  testutil::WriteTarGz(dir.Sub("a.tar.gz"),
                       {File("velnd", "daemon", 0755), File("velnctl", "tool", 0770),
                        File("a/../notes", "n", 04666)});
  // The mask belongs to the whole process. It is fixed so that the expected modes do not depend on
  // the environment, and put back before any assertion can leave the test.
  const mode_t old_mask = umask(022);
  base::Result<std::string> got = extract(dir.Sub("a.tar.gz"), dir.Sub(""));
  umask(old_mask);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  struct stat st;
  // Permission bits only (no set-user-id), less the file-creation mask.
  ASSERT_EQ(stat(dir.Sub("notes").c_str(), &st), 0);
  // Comparing under 07777 rather than 0777 lets a surviving set-user-id bit fail the test.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(dir.Sub("velnctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::ifstream in(dir.Sub("velnd"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "daemon");
}

// The first two inputs need only fail, as their wording comes from libarchive or the system; the
// uncompressed tar must give extract's own message.
TEST(ExtractTest, NotAGzipTar) {
  testing::TempDir dir("veln-update-x");
  std::ofstream(dir.Sub("plain")) << "this is not an archive";
  EXPECT_FALSE(extract(dir.Sub("plain"), dir.Sub("")).has_value());
  EXPECT_FALSE(extract(dir.Sub("missing"), dir.Sub("")).has_value());
  // A tar without compression is not the release format.
  archive* a = archive_write_new();
  // No compression filter is added and no entry is written, so this is a plain, empty tar.
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, dir.Sub("plain.tar").c_str()), ARCHIVE_OK);
  // Closing finishes the file on disk, which must happen before extract reads it.
  archive_write_close(a);
  archive_write_free(a);
  base::Result<std::string> got = extract(dir.Sub("plain.tar"), dir.Sub(""));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "gzip: invalid header");
}

}  // namespace
}  // namespace veln::updater
