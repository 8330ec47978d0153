/*
 * Pins down the base64 encoder and decoder: known vectors, round trips over many lengths, the
 * input the decoder tolerates, and the exact byte offset it reports for input it refuses. The
 * offsets are part of the contract, so those tests compare the full error text. Tables of cases
 * drive most checks, with SCOPED_TRACE naming the failing entry.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veln::base {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // The lengths 0 to 6 cover each remainder modulo 3 and so each padding form. "f" is 0x66, bits
  // 01100110: the first six give 25 (Z), the last two with four zero bits give 32 (g), then "==".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EncodeBase64(std::string_view(c.plain)), c.encoded);
    Result<std::vector<uint8_t>> d = DecodeBase64(c.encoded);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(*d, Bytes(c.plain));
  }
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    std::string text = EncodeBase64(data);
    // Each started group of three bytes takes four characters: for 4 bytes, (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    Result<std::vector<uint8_t>> d = DecodeBase64(text);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(*d, data);
    // Growing the data by one byte per pass makes n its length. As 167 is odd, 256 consecutive
    // values of n give 256 different bytes, so the 300 passes cover them all.
    data.push_back(static_cast<uint8_t>(n * 167 + 13));
  }
  // The 24 bits split into 62, 63, 62, 63, the two alphabet entries that are not letters or
  // digits.
  EXPECT_EQ(EncodeBase64(std::vector<uint8_t>{0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(Base64Test, DecodesLeniently) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In "QR==" the characters are 16 and 17, bits 010000 010001. The first eight are 0x41 (A) and
  // the last four are dropped, so it decodes like the canonical "QQ==".
  const Case cases[] = {
      {"line feeds anywhere", "Q\nU\nJ\nD\nQ\nQ\n=\n=\n", "ABCA"},
      {"crlf between quanta", "QUJD\r\nQUJD\r\n", "ABCABC"},
      {"line break between pads", "QQ=\r\n=", "A"},
      {"only line breaks", "\r\n\n", ""},
      {"unused bits of last char ignored (one byte)", "QR==", "A"},
      {"unused bits of last char ignored (two bytes)", "QUL=", "AB"},
      {"unused bits set to all ones", "//==", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<uint8_t>> d = DecodeBase64(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(*d, Bytes(c.want));
  }
}

TEST(Base64Test, RejectsWithOffsetOfFirstBadByte) {
  struct Case {
    // A std::string and not a char pointer, so that the case with a NUL in the middle keeps its
    // full length.
    std::string text;
    int offset;
  };
  // Text that ends inside a quantum is reported at its length minus the characters already taken:
  // "QUJDQ\n" gives 6 - 1 = 5, and 43 characters give 43 - 3 = 40. A single '=' followed by
  // another character is reported at the '=' itself, so "QQ=A" gives 2.
  const Case cases[] = {
      {"QQ", 0},  // padding left off: offset of the cut quantum
      {"QUJDQQ", 4},
      {"QUI", 0},
      {"QUJDQ", 4},
      {"QUJDQ\n", 5},  // line breaks count in the offset
      {"QQ=", 3},      // second '=' missing: offset is the end
      {"QQ=A", 2},
      {"Q===", 1},
      {"====", 0},
      {"QUJD=", 4},
      {"QQ==QQ==", 4},  // data after the padding
      {"QUI=\nQ", 5},
      {"QQ== ", 4},
      {" QQ==", 0},  // blanks are not skipped
      {"QQ==\t", 4},
      {"QU I=", 2},
      {"QUJ-", 3},  // URL alphabet is not standard
      {"QUJ_", 3},
      {"QUJ\xff", 3},
      {std::string("QU\0D", 4), 2},
      // A 32-byte key with its padding left off (43 characters).
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    Result<std::vector<uint8_t>> d = DecodeBase64(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), StrCat("illegal base64 data at input byte ", c.offset));
  }
}

TEST(Base64Test, TruncationsAndCorruptionsNeverCrash) {
  // 21 bytes encode to 28 characters with no padding, so each cut at a multiple of four leaves
  // whole quanta and decodes, while any other cut leaves a partial one.
  const std::string good = EncodeBase64(std::string_view("some bytes to encode!"));
  for (size_t n = 0; n <= good.size(); ++n) {
    Result<std::vector<uint8_t>> d = DecodeBase64(good.substr(0, n));
    if (n % 4 == 0) {
      EXPECT_TRUE(d.has_value()) << n;
    } else {
      EXPECT_FALSE(d.has_value()) << n;
    }
  }
  // Any byte outside the alphabet (and not a line break or '=') is reported at its own offset.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
  for (size_t i = 0; i < good.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      if (alphabet.find(static_cast<char>(b)) != std::string::npos) continue;
      std::string t = good;
      t[i] = static_cast<char>(b);
      Result<std::vector<uint8_t>> d = DecodeBase64(t);
      ASSERT_FALSE(d.has_value()) << i << " " << b;
      // Everything before position i is still valid, so decoding cannot stop earlier than the
      // replaced byte.
      EXPECT_EQ(d.error().text(), StrCat("illegal base64 data at input byte ", i));
    }
  }
}

}  // namespace
}  // namespace veln::base
