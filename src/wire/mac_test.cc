/*
 * Pins the mac1 derivation to fixed answers, then checks that appending and verifying undo each
 * other and that damaged, short or wrongly keyed input is refused. Most tests marshal a handshake
 * message, append the code with a key derived from NetworkKey, and hand the result to verifyMac1.
 */
#include "wire/mac.h"

#include <gtest/gtest.h>

#include "testing/hexbytes.h"
#include "wire/messages.h"

namespace veln::wire {
namespace {

using testing::Hex;
using testing::ToHex;

// Consecutive bytes from start: 0x40 gives 0x40 to 0x5f. Different starts give different keys.
std::array<uint8_t, 32> NetworkKey(uint8_t start) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

std::vector<uint8_t> SampleInit() {
  // 108 bytes is the Noise size of a real initiation; with the 8-byte header the message is 116
  // bytes, and 132 once mac1 is added.
  std::vector<uint8_t> noise(108);
  for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<uint8_t>(i);
  return HandshakeInit{.SenderIndex = 0xdeadbeef, .Noise = noise}.Marshal();
}

// Known answers computed independently with Python's hashlib.blake2s.
TEST(MacTest, KnownAnswers) {
  MacKey key = deriveMacKey(NetworkKey(0x40));
  EXPECT_EQ(ToHex(key), "734246aa491d06a6e5a443cb2577fde53e23016ced2f68002534dbc08b732b22");
  EXPECT_EQ(ToHex(computeMac1(SampleInit(), key)), "a5c50b0266917413191f7281acf643cc");
}

TEST(MacTest, VerifyAcceptsAndStrips) {
  MacKey key = deriveMacKey(NetworkKey(0x40));
  std::vector<uint8_t> msg = SampleInit();
  std::vector<uint8_t> wire = msg;
  appendMac1(wire, key);
  ASSERT_EQ(wire.size(), 132u);  // the on-wire size of an initiation
  auto body = verifyMac1(wire, key);
  ASSERT_TRUE(body.has_value());
  // The same address shows that the body is a view of wire and not a copy.
  EXPECT_EQ(body->data(), wire.data());
  EXPECT_EQ(std::vector<uint8_t>(body->begin(), body->end()), msg);
}

TEST(MacTest, EveryBitFlipFails) {
  MacKey key = deriveMacKey(NetworkKey(0x40));
  std::vector<uint8_t> wire =
      HandshakeResp{.SenderIndex = 1, .ReceiverIndex = 2, .Noise = std::vector<uint8_t>(48, 0x5a)}
          .Marshal();
  appendMac1(wire, key);
  // 12 bytes of header, 48 of Noise and 16 of mac1.
  ASSERT_EQ(wire.size(), 76u);
  for (size_t i = 0; i < wire.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::vector<uint8_t> bad = wire;
      // One bit at a time over header, Noise and code. The reserved bytes count too, although
      // Parse ignores them.
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(verifyMac1(bad, key).has_value()) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(MacTest, ShortOrForeignMessagesFail) {
  MacKey key = deriveMacKey(NetworkKey(0x40));
  MacKey other = deriveMacKey(NetworkKey(0x41));
  std::vector<uint8_t> wire = SampleInit();
  appendMac1(wire, key);
  EXPECT_FALSE(verifyMac1(wire, other).has_value());
  // Up to 15 bytes there is no room for a mac at all; 16 bytes is an empty body whose mac is
  // checked like any other.
  for (size_t n = 0; n < kMac1Size; n++) {
    std::vector<uint8_t> b(n, 0x01);
    EXPECT_FALSE(verifyMac1(b, key).has_value()) << n;
  }
  std::vector<uint8_t> empty_body;
  // The code of an empty message is still 16 bytes, so verification succeeds and strips down to
  // nothing.
  appendMac1(empty_body, key);
  auto body = verifyMac1(empty_body, key);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(body->empty());
}

TEST(MacTest, IsHandshakeMsg) {
  struct Case {
    const char* hex;
    bool want;
  };
  // Byte 0 alone decides: "ff01" fails despite its second byte, and "0200" passes although it is
  // far too short to parse.
  const Case cases[] = {{"", false},   {"00", false}, {"01", true},    {"02", true},
                        {"03", false}, {"04", false}, {"ff01", false}, {"0200", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(isHandshakeMsg(Hex(c.hex)), c.want);
  }
}

}  // namespace
}  // namespace veln::wire
