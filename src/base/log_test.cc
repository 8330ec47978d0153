#include "base/log.h"

#include <regex>
#include <string>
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
