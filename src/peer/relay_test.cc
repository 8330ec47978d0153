// Relay frames: their layout, the 2048-byte message limit and the refusals.
#include "peer/relay.h"

#include <gtest/gtest.h>

#include <vector>

namespace veln::peer {
namespace {

TEST(RelayFrameTest, BuildsSubTypeKeyAndMessageAndParsesThemBack) {
  identity::PublicKey key;
  for (size_t i = 0; i < key.bytes.size(); i++) key.bytes[i] = static_cast<uint8_t>(i + 1);
  const std::vector<uint8_t> msg = {3, 0, 0, 0, 9, 8, 7};
  const std::vector<uint8_t> frame = buildRelayFrame(4, key, msg);
  ASSERT_EQ(frame.size(), relayFrameSize(msg.size()));
  ASSERT_EQ(frame.size(), 1 + 32 + 7u);
  EXPECT_EQ(frame[0], 4);
  EXPECT_EQ(frame[1], 1);
  EXPECT_EQ(frame[32], 32);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 33, frame.end()), msg);

  base::Result<relayFrame> f = parseRelayFrame(std::span(frame).subspan(1));
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->key, key);
  EXPECT_EQ(std::vector<uint8_t>(f->msg.begin(), f->msg.end()), msg);
  // The message is a view into the body, not a copy.
  EXPECT_EQ(f->msg.data(), frame.data() + 33);

  // Written in place into a caller's buffer, the same bytes.
  std::vector<uint8_t> out(relayFrameSize(msg.size()));
  buildRelayFrame(out, 4, key, msg);
  EXPECT_EQ(out, frame);
}

TEST(RelayFrameTest, MessagesUpTo2048BytesAndAtLeastAKey) {
  struct Case {
    size_t body;
    const char* err;  // nullptr when it parses
  } cases[] = {
      {0, "relay: frame shorter than its key"},
      {31, "relay: frame shorter than its key"},
      {32, nullptr},  // a key and an empty message
      {32 + 2048, nullptr},
      {32 + 2049, "relay: message over 2048 bytes"},
      {65536, "relay: message over 2048 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<uint8_t> body(c.body, 0xee);
    base::Result<relayFrame> f = parseRelayFrame(body);
    if (c.err == nullptr) {
      ASSERT_TRUE(f.has_value()) << f.error().text();
      EXPECT_EQ(f->msg.size(), c.body - 32);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace veln::peer
