/*
 * Tests the wire layout from both directions: exact bytes for marshalling, and accept or refuse
 * verdicts for parsing. Fixed cases pin the offsets and the size limits, truncation tries each
 * shorter prefix, and a seeded random test compares Parse with the layout rules written out a
 * second time. Separate tests cover who owns the parsed bytes, since Parse copies and
 * ParseDataView does not.
 */
#include "wire/messages.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/hexbytes.h"

namespace veln::wire {
namespace {

using testing::Hex;
using testing::ToHex;

// Counts up from start and wraps after 255, so a shifted or reordered body shows up in a
// comparison.
std::vector<uint8_t> Filled(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

// A failed ASSERT leaves just this helper; the calling test goes on.
void ExpectMalformed(std::span<const uint8_t> b) {
  auto got = Parse(b);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "wire: malformed message");
}

TEST(MessagesTest, MarshalsFieldsAtTheirOffsets) {
  // Every byte of the index differs, so a swapped byte order or a misplaced field changes the
  // text.
  HandshakeInit init{.SenderIndex = 0x01020304, .Noise = Hex("aa bb")};
  EXPECT_EQ(ToHex(init.Marshal()),
            "01"
            "000000"    // type, reserved
            "01020304"  // SenderIndex
            "aabb");    // Noise
  HandshakeResp resp{.SenderIndex = 0xa1a2a3a4, .ReceiverIndex = 0xb1b2b3b4, .Noise = Hex("cc")};
  EXPECT_EQ(ToHex(resp.Marshal()),
            "02"
            "000000"    // type, reserved
            "a1a2a3a4"  // SenderIndex
            "b1b2b3b4"  // ReceiverIndex
            "cc");      // Noise
  Data data{.ReceiverIndex = 0xfffffffe, .Counter = 0x0102030405060708, .Ciphertext = Hex("dd ee")};
  EXPECT_EQ(ToHex(data.Marshal()),
            "03"
            "000000"            // type, reserved
            "fffffffe"          // ReceiverIndex
            "0102030405060708"  // Counter
            "ddee");            // Ciphertext
  // A header written on its own must equal the first 16 bytes of a full frame, so a sender may
  // fill it in place and put the ciphertext after it.
  std::vector<uint8_t> header(kDataHeaderSize);
  PutDataHeader(header, 0xfffffffe, 0x0102030405060708);
  std::vector<uint8_t> full = data.Marshal();
  EXPECT_EQ(ToHex(header), ToHex(std::span(full).first(kDataHeaderSize)));
}

TEST(MessagesTest, RoundTripsAndTruncations) {
  // The counters are the two extremes of interest: the top bit set, and zero. The last frame is a
  // bare header.
  const Message cases[] = {
      HandshakeInit{.SenderIndex = 7, .Noise = Filled(108)},
      HandshakeResp{.SenderIndex = 9, .ReceiverIndex = 7, .Noise = Filled(48)},
      Data{.ReceiverIndex = 9, .Counter = 1ull << 63, .Ciphertext = Filled(1416)},
      Data{.ReceiverIndex = 1, .Counter = 0, .Ciphertext = {}},
  };
  for (const Message& m : cases) {
    std::vector<uint8_t> bytes = std::visit([](const auto& x) { return x.Marshal(); }, m);
    // Every case has at least 16 bytes, which first(16) needs; the frame without ciphertext has
    // exactly 16.
    SCOPED_TRACE(ToHex(std::span(bytes).first(16)));
    auto back = Parse(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
    // Every prefix shorter than the type's header is malformed; a longer prefix is the same
    // message with a shorter Noise part or ciphertext.
    size_t header = m.index() == 0   ? kInitHeaderSize
                    : m.index() == 1 ? kRespHeaderSize
                                     : kDataHeaderSize;
    // Stops before the full length, which was parsed above. For the bare data frame every prefix
    // is shorter than the header, so all 16 are malformed.
    for (size_t n = 0; n < bytes.size(); n++) {
      SCOPED_TRACE(n);
      std::span<const uint8_t> prefix = std::span(bytes).first(n);
      if (n < header) {
        ExpectMalformed(prefix);
      } else {
        auto got = Parse(prefix);
        ASSERT_TRUE(got.has_value());
        // The type comes from byte 0, so cutting the tail must not turn one message into another.
        EXPECT_EQ(got->index(), m.index());
      }
    }
  }
}

TEST(MessagesTest, NoiseBoundsAndEmptyBodies) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // Builds a message from a header in hex and n counted bytes, so a row can sit exactly on a limit
  // or one byte past it.
  auto with = [](std::string_view header, size_t n) {
    std::vector<uint8_t> b = Hex(header);
    std::vector<uint8_t> body = Filled(n);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // The 256 and 257 rows bracket the Noise limit, and the 11- and 15-byte rows are one short of
  // their headers. The rows with unknown types are long enough for any header, so the type alone
  // refuses them.
  const Case cases[] = {
      {"init noise 256", with("01000000 00000001", 256), true},
      {"init noise 257", with("01000000 00000001", 257), false},
      {"init noise empty", with("01000000 00000001", 0), true},
      {"resp noise 256", with("02000000 00000001 00000002", 256), true},
      {"resp noise 257", with("02000000 00000001 00000002", 257), false},
      {"resp 11 bytes", with("02000000 00000001 000000", 0), false},
      {"resp noise empty", with("02000000 00000001 00000002", 0), true},
      {"data 15 bytes", with("03000000 00000001 00000000000000", 0), false},
      {"data 16 bytes", with("03000000 00000001 0000000000000000", 0), true},
      {"type 0", with("00000000 00000001 0000000000000000", 0), false},
      {"type 4", with("04000000 00000001 0000000000000000", 10), false},
      {"type 255", with("ff000000 00000001 0000000000000000", 10), false},
      {"a single byte 3", Hex("03"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_TRUE(Parse(c.bytes).has_value());
    } else {
      ExpectMalformed(c.bytes);
    }
  }
}

TEST(MessagesTest, IgnoresReservedBytes) {
  auto data = Parse(Hex("03 ffffff 00000005 0000000000000009 abcd"));
  ASSERT_TRUE(data.has_value());
  // The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(std::get<Data>(*data),
            (Data{.ReceiverIndex = 5, .Counter = 9, .Ciphertext = Hex("abcd")}));
  auto init = Parse(Hex("01 123456 00000005 ee"));
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(std::get<HandshakeInit>(*init), (HandshakeInit{.SenderIndex = 5, .Noise = Hex("ee")}));
}

TEST(MessagesTest, ParsedBytesDoNotAliasTheInput) {
  std::vector<uint8_t> b = Hex("03000000 00000001 0000000000000002 aabbcc");
  auto got = Parse(b);
  ASSERT_TRUE(got.has_value());
  // Overwrites the input after parsing; a result that still pointed into b would now read as
  // zeros.
  std::fill(b.begin(), b.end(), 0);
  EXPECT_EQ(ToHex(std::get<Data>(*got).Ciphertext), "aabbcc");
}

TEST(MessagesTest, DataViewAgreesWithParse) {
  std::vector<uint8_t> b = Hex("03aabbcc 01020304 0000000000000102 0102030405");
  auto view = ParseDataView(b);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->ReceiverIndex, 0x01020304u);
  EXPECT_EQ(view->Counter, 0x102u);
  // The view must start right after the 16-byte header inside b itself.
  EXPECT_EQ(view->Ciphertext.data(), b.data() + 16);
  EXPECT_EQ(ToHex(view->Ciphertext), "0102030405");
  // No bytes, one byte short of the header, and a full-length message of another type.
  for (const char* bad :
       {"", "03000000 00000001 00000000000000", "01000000 00000001 0000000000000000"}) {
    SCOPED_TRACE(bad);
    // The vector from Hex is gone after this statement; that is fine here because just the error
    // is read.
    auto got = ParseDataView(Hex(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), kMalformedMessage);
  }
}

// Every length up to a few hundred bytes, with random contents and each possible type byte,
// gives exactly the verdict of the layout rules, and never reads outside the input.
TEST(MessagesTest, ArbitraryInputFollowsTheRules) {
  // A fixed seed makes mt19937 give the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // 400 goes well past the largest handshake messages, 8 + 256 = 264 and 12 + 256 = 268 bytes, so
  // both sides of each limit are tried.
  for (size_t n = 0; n <= 400; n++) {
    for (int round = 0; round < 8; round++) {
      std::vector<uint8_t> b(n);
      for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
      // Random first bytes would rarely hit a known type, so half the rounds force 0 to 3 and the
      // rest stay random.
      if (n > 0 && round < 4) b[0] = static_cast<uint8_t>(round);  // types 0..3 for sure
      bool ok = false;
      // Below 8 bytes no type is acceptable; the test also keeps n - 8, which is unsigned, from
      // wrapping round.
      if (n >= 8) {
        switch (b[0]) {
          case 1:
            ok = n - 8 <= 256;
            break;
          case 2:
            ok = n >= 12 && n - 12 <= 256;
            break;
          case 3:
            ok = n >= 16;
            break;
          default:
            ok = false;
        }
      }
      auto got = Parse(b);
      ASSERT_EQ(got.has_value(), ok) << "length " << n << " type " << int(n ? b[0] : -1);
      if (ok) {
        // An accepted message has at least 8 bytes, so bytes 1 to 3 exist. Equality then shows
        // that parsing lost nothing else.
        std::vector<uint8_t> again = std::visit([](const auto& x) { return x.Marshal(); }, *got);
        // Re-marshalling only zeroes the reserved bytes.
        b[1] = b[2] = b[3] = 0;
        EXPECT_EQ(again, b);
      }
    }
  }
}

}  // namespace
}  // namespace veln::wire
