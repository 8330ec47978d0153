#include "base/similar.h"

#include <gtest/gtest.h>

#include <string_view>

namespace veln::base {
namespace {

TEST(SimilarTest, EditDistanceAndClosestWord) {
  EXPECT_EQ(EditDistance("", ""), 0u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(EditDistance("listen_prot", "listen_port"), 2u);
  EXPECT_EQ(EditDistance("abc", ""), 3u);

  constexpr std::string_view kWords[] = {"status", "show", "services", "listen_port", "ls"};
  struct Case {
    std::string_view typed;
    std::string_view want;
  };
  const Case cases[] = {
      {"stat", "status"},       // a beginning
      {"Show", "show"},         // one edit
      {"servics", "services"},  // a letter left out
      {"listen_prot", "listen_port"},
      {"l", "ls"},         // too short to be a beginning, but one edit away
      {"frobnicate", ""},  // nothing close
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(Closest(c.typed, kWords), c.want);
  }
}

}  // namespace
}  // namespace veln::base
