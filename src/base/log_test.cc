#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veln::base {
namespace {

TEST(LogTest, LineFormatQuotesOnlyWhenNeeded) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Info("velnd up", {{"name", "alpha"}, {"port", 51820}, {"err", Error("a b")}, {"e", ""}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO velnd up name=alpha )"
                           R"(port=51820 err="a b" e=""\n)")))
      << lines[0];
}

// Attribute values may carry bytes a peer chose (an endpoint's zone name, a member's name):
// whatever they hold, the line stays one line of printable text, and printable UTF-8 is kept.
TEST(LogTest, AttributeValuesReachTheLogEscaped) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "fe80::1%eth0", "fe80::1%eth0"},
      {"printable utf-8 kept", "caf\xc3\xa9!", "caf\xc3\xa9!"},
      {"high bytes", std::string("a\x80\xff", 3), R"("a\x80\xff")"},
      {"line feed and escape", "x\n\x1b[2J", R"("x\n\x1b[2J")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"c1 control", "a\xc2\x9b", R"("a\u009b")"},
      {"bidi override", "a\xe2\x80\xae" "b", R"("a\u202eb")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"truncated sequence", "\xe2\x80", R"("\xe2\x80")"},
      {"quote and backslash", "say \"\\\"", R"("say \"\\\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = Logger::FormatRecord(Level::kInfo, "m", {{"v", c.value}});
    EXPECT_EQ(line, "INFO m v=" + c.want);
    for (unsigned char ch : line) {
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << static_cast<int>(ch);
    }
  }
}

TEST(LogTest, MinimumLevelFilters) {
  int n = 0;
  Logger log([&](std::string_view) { n++; });
  log.Debug("hidden");
  log.SetLevel(Level::kWarn);
  log.Info("hidden");
  log.Warn("shown");
  log.Error("shown");
  EXPECT_EQ(n, 2);
}

// The output stalls (nobody reads the pipe): logging still returns, the lines that find no room
// are counted, and once the output moves again the counts are reported among the lines kept.
TEST(LogTest, AStalledOutputNeverHoldsUpTheLoggingThread) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string filler(200, 'x');
  const int logged = 5000;
  std::string got;
  {
    Logger log(p[1], 4096);
    // Far more than the pipe and the buffer hold together; nothing reads yet.
    for (int i = 0; i < logged; i++) log.Info("line", {{"n", i}, {"pad", filler}});
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    log.Info("after");
    log.Flush();
    close(p[1]);  // the logger does not own the descriptor
    reader.join();
  }
  close(p[0]);
  // Every line is either written whole, in order, or counted in a "dropped" line.
  std::regex kept_line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO line n=(\d+) pad=x+$)");
  std::regex drop_line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN log: dropped (\d+) lines$)");
  int kept = 0, dropped = 0, last = -1;
  bool after = false;
  size_t start = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    const std::string line = got.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, kept_line)) {
      const int n = std::stoi(m[1]);
      EXPECT_GT(n, last);
      last = n;
      kept++;
    } else if (std::regex_match(line, m, drop_line)) {
      dropped += std::stoi(m[1]);
    } else {
      EXPECT_NE(line.find("INFO after"), std::string::npos) << line;
      after = true;
    }
  }
  EXPECT_GT(dropped, 0);
  // "after" too is either written or counted.
  EXPECT_EQ(kept + (after ? 1 : 0) + dropped, logged + 1);
}

TEST(LogTest, ParseLevelAcceptsNamesAndOffsets) {
  struct Case { const char* text; int want; };
  const Case ok[] = {{"debug", -4}, {"INFO", 0}, {"Warn", 4}, {"error", 8},
                     {"info+2", 2}, {"warn-1", 3}, {"DEBUG-2", -6}};
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  for (const char* bad : {"verbose", "", "info+", "info+x", "+2", "info 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLevel(bad).has_value());
  }
  EXPECT_EQ(LevelName(2), "INFO+2");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
  EXPECT_EQ(LevelName(8), "ERROR");
}

}  // namespace
}  // namespace veln::base
