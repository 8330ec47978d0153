/*
 * Runs real system programs through RunProcess and LookPath and compares output and error texts
 * literally. The run cases share one table, with a separate test for the output callback. The
 * lookup test builds its own non-executable file in a temporary directory, which it removes before
 * the last check.
 */
#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace veln::base {
namespace {

TEST(RunProcessTest, OutputStreamsAndRunErrors) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    std::string want_output;
    std::string want_error;  // empty: success
  };
  // The rows cover both stderr modes, both failures before exec, a non-zero exit and death by
  // signal. In the last row $$ is the shell's own process id, so the shell terminates itself.
  const Case cases[] = {
      {"both streams merged", {.program = "sh", .args = {"-c", "echo out; echo err >&2"}},
       "out\nerr\n", ""},
      {"standard error discarded",
       {.program = "sh", .args = {"-c", "echo out; echo err >&2"}, .merge_stderr = false},
       "out\n", ""},
      {"exit status kept with the output",
       {.program = "sh", .args = {"-c", "echo partial; exit 4"}}, "partial\n", "exit status 4"},
      {"working directory", {.program = "pwd", .dir = "/"}, "/\n", ""},
      {"missing working directory", {.program = "pwd", .dir = "/veln-no-such-dir"}, "",
       "chdir /veln-no-such-dir: no such file or directory"},
      {"not on PATH", {.program = "veln-no-such-tool"}, "",
       "exec: \"veln-no-such-tool\": executable file not found in $PATH"},
      {"missing path", {.program = "/veln-no-such-dir/tool"}, "",
       "exec: \"/veln-no-such-dir/tool\": no such file or directory"},
      {"signal", {.program = "sh", .args = {"-c", "kill -TERM $$"}}, "", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunProcess(c.spec);
    // Output is compared before the status, so the "exit 4" row also proves that text written
    // before a failure is kept.
    EXPECT_EQ(r.output, c.want_output);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << r.status.error().text();
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().text(), c.want_error);
    }
  }
}

TEST(RunProcessTest, CallbackReceivesOutputAsItArrives) {
  std::string seen;
  ProcessResult r = RunProcess({.program = "sh",
                                .args = {"-c", "echo one; echo two >&2"},
                                .on_output = [&](std::string_view chunk) { seen += chunk; }});
  EXPECT_TRUE(r.status.has_value());
  // Chunks are joined before comparing because a read may return one line or both.
  EXPECT_EQ(seen, "one\ntwo\n");
  EXPECT_EQ(r.output, "");
}

TEST(LookPathTest, FindsExecutablesOnly) {
  Result<std::string> sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(std::filesystem::path(*sh).is_absolute() || sh->find('/') != std::string::npos);
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
  const char* no = "exec: \"veln-no-such-tool\": executable file not found in $PATH";
  EXPECT_EQ(LookPath("veln-no-such-tool").error().text(), no);
  // A directory or a file without an execute bit is not a program.
  EXPECT_FALSE(LookPath("/tmp").has_value());
  // mkdtemp replaces the X characters in place, so this must be a writable array rather than a
  // pointer to a literal.
  char dir[] = "/tmp/veln-lookpath-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string plain = std::string(dir) + "/plain";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  // Only the execute bits are missing here: the path exists and is a regular file, so the mode
  // alone causes the refusal.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
  EXPECT_FALSE(LookPath(plain).has_value());
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(LookPath("").has_value());
}

}  // namespace
}  // namespace veln::base
