/*
 * Checks the exact text and lookup behaviour of wrapped errors, the escaping done by Quote, and
 * the byte layout of a Tai64n stamp. Wrapping puts a prefix before the inner text, while the cause
 * chain and the errno stay reachable from the outermost error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace veln::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseInspectable) {
  const Error sentinel("wire: malformed message");
  Error outer = Wrap("peer", Wrap("handshake", sentinel));
  EXPECT_EQ(outer.text(), "peer: handshake: wire: malformed message");
  EXPECT_TRUE(outer.Has(sentinel));
  EXPECT_FALSE(outer.Has(Error("wire: other")));
  EXPECT_EQ(outer.Root().text(), "wire: malformed message");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "handshake: wire: malformed message");
}

TEST(ErrorTest, FromErrnoIsLowerCaseAndFoundThroughWraps) {
  Error e = Wrap("config", Error::FromErrno("open veln.toml", ENOENT));
  EXPECT_EQ(e.text(), "config: open veln.toml: no such file or directory");
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_EQ(Error("plain").sys_errno(), 0);
}

TEST(ErrorTest, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(Quote("verbose"), "\"verbose\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace veln::base

#include "base/tai64n.h"
#include "testing/hexbytes.h"

namespace veln::base {
namespace {

TEST(Tai64nTest, OneAndAHalfSecondsAfterTheEpoch) {
  WallTime t{std::chrono::milliseconds(1500)};
  Tai64n s = MakeTai64n(t);
  // The first eight bytes are 2^62 plus a second count of 11, which is 1 s plus the 10 s TAI
  // offset; the last four are 500000000 ns, 0x1dcd6500.
  EXPECT_EQ(testing::ToHex(s), "400000000000000b1dcd6500");
  EXPECT_LT(s, MakeTai64n(t + std::chrono::nanoseconds(1)));
}

}  // namespace
}  // namespace veln::base

namespace veln::base {
namespace {

TEST(ErrorTest, WrapTextKeepsOwnTextAndCause) {
  Error inner = Error::FromErrno("open /dev/net/tun", EPERM);
  // WrapText takes the whole new text, so the inner text must be repeated by hand here.
  Error outer = WrapText(inner.text() + " — hint", inner);
  EXPECT_EQ(outer.text(), "open /dev/net/tun: operation not permitted — hint");
  EXPECT_EQ(outer.sys_errno(), EPERM);
  EXPECT_TRUE(outer.Has(inner));
}

}  // namespace
}  // namespace veln::base
