/*
 * Pins the PCP codec down at byte level: the MAP request that buildPCPMap writes, the response
 * parsePCPMap reads, and the pcpAnswers check that decides whether a datagram ends the wait. The
 * response tests start from one good 60-byte answer and change single fields, so a failing case
 * points at the field it touched. Error texts are compared in full, which also fixes the order in
 * which parsePCPMap makes its checks. No socket is involved; the functions work on byte vectors
 * alone.
 */
#include "portmapper/pcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/hexbytes.h"

namespace veln::portmapper {
namespace {

using testing::Hex;
using testing::ToHex;

// Twelve different byte values, so a nonce written at a wrong offset or in reversed order shows up
// in the comparison.
const Nonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Dereferences the parse result without a check, so the text must be a valid address.
base::IPAddr IP(std::string_view text) { return *base::IPAddr::Parse(text); }

TEST(PCPTest, BuildsMapRequestInTheRFCLayout) {
  struct Case {
    const char* name;
    base::IPAddr client;
    uint16_t internal, suggested;
    uint32_t lifetime;
    const char* want;
  };
  // The second case uses different internal and suggested ports, so swapping the two fields would
  // fail: 51820 is ca6c and comes first, 1 is 0001 and follows. With 7000 twice, the first case
  // could not show that.
  const Case cases[] = {
      {"daemon's request", IP("192.168.1.20"), 7000, 7000, 7200,
       "02 01 0000 00001c20"                 // version, MAP, reserved, lifetime 7200
       "00000000000000000000ffff c0a80114"   // client ::ffff:192.168.1.20
       "0102030405060708090a0b0c"            // nonce
       "11 000000 1b58 1b58"                 // UDP, reserved, ports 7000, 7000
       "00000000000000000000000000000000"},  // suggested external address: none
      {"other ports and lifetime", IP("10.0.0.2"), 51820, 1, 60,
       "02 01 0000 0000003c"
       "00000000000000000000ffff 0a000002"
       "0102030405060708090a0b0c"
       "11 000000 ca6c 0001"
       "00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got = buildPCPMap(c.client, c.internal, c.suggested, c.lifetime, kNonce);
    // Asserted before the bytes are compared, so a wrong length is reported as such and ends the
    // test.
    ASSERT_EQ(got.size(), kPCPMapSize);
    // Both sides go through ToHex so that a mismatch prints as readable hex.
    EXPECT_EQ(ToHex(got), ToHex(Hex(c.want)));
  }
}

// A success response as a gateway sends it: 3600 s granted, external ::ffff:198.51.100.4:7001.
std::vector<uint8_t> GoodResponse() {
  // The external port (7001) differs from the internal one (7000), so a parser that read the wrong
  // port field would be caught. Offsets the tests below rely on: result code 3, lifetime 4 to 7,
  // nonce 24 to 35, protocol 36, external port 42 to 43, external address 44 to 59.
  return Hex(
      "02 81 00 00 00000e10"                 // version, response+MAP, reserved, result 0, 3600 s
      "0000abcd"                             // epoch (not looked at)
      "000000000000000000000000"             // reserved
      "0102030405060708090a0b0c"             // nonce
      "11 000000 1b58 1b59"                  // UDP, reserved, internal 7000, external 7001
      "00000000000000000000ffff c6336404");  // ::ffff:198.51.100.4
}

TEST(PCPTest, ParsesMapResponseWithMappedAddressAsIPv4) {
  base::Result<Mapping> m = parsePCPMap(GoodResponse(), kNonce);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->external.String(), "198.51.100.4:7001");
  EXPECT_TRUE(m->external.addr().Is4());
  EXPECT_EQ(m->lifetime, std::chrono::seconds(3600));
  EXPECT_EQ(m->proto, "pcp");

  // Options after the 60 bytes do not matter.
  std::vector<uint8_t> longer = GoodResponse();
  longer.insert(longer.end(), {0x01, 0x00, 0x00, 0x00});
  EXPECT_TRUE(parsePCPMap(longer, kNonce).has_value());
}

TEST(PCPTest, RejectsBadResponsesWithTheirReason) {
  using Mut = std::function<void(std::vector<uint8_t>&)>;
  auto setAddr = [](std::string_view text) -> Mut {
    // The view is captured, not the characters, so text must outlive the returned function. The
    // callers pass string literals, which do.
    return [text](std::vector<uint8_t>& b) {
      auto a = IP(text).As16();
      // As16 yields 16 bytes, which fill offsets 44 to 59 exactly, up to the end of the response.
      std::copy(a.begin(), a.end(), b.begin() + 44);
    };
  };
  struct Case {
    const char* name;
    Mut mutate;
    std::string want;
    // Whether the error must wrap ErrRefused(): true when the gateway answered our request but
    // gave no usable mapping, false when the datagram is malformed or belongs to something else.
    bool refused;
  };
  const std::string refused = "portmapper: gateway refused the mapping: ";
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "portmapper: pcp response too short (0 bytes)", false},
      {"59 bytes", [](auto& b) { b.pop_back(); }, "portmapper: pcp response too short (59 bytes)",
       false},
      {"version 1", [](auto& b) { b[0] = 1; },
       "portmapper: unexpected pcp response header 0x1 0x81", false},
      {"NAT-PMP unsupported-version answer", [](auto& b) { b[0] = 0; },
       "portmapper: unexpected pcp response header 0x0 0x81", false},
      {"request echoed", [](auto& b) { b[1] = 0x01; },
       "portmapper: unexpected pcp response header 0x2 0x1", false},
      {"PEER response", [](auto& b) { b[1] = 0x82; },
       "portmapper: unexpected pcp response header 0x2 0x82", false},
      {"result code 2", [](auto& b) { b[3] = 2; }, refused + "pcp result code 2", true},
      {"result code before nonce",
       [](auto& b) {
         // Two defects at once show which check runs first: the result code is reported although
         // the nonce is wrong too. pcpAnswers has to judge the same pair of defects by the nonce,
         // as the last test in this file shows.
         b[3] = 8;
         b[30] ^= 1;
       },
       refused + "pcp result code 8", true},
      {"zero lifetime", [](auto& b) { std::fill(b.begin() + 4, b.begin() + 8, 0); },
       refused + "pcp granted a zero lifetime", true},
      {"other nonce", [](auto& b) { b[35] ^= 0xff; }, "portmapper: pcp nonce mismatch", false},
      {"TCP", [](auto& b) { b[36] = 6; }, "portmapper: pcp response protocol 6, want UDP", false},
      {"external port zero",
       [](auto& b) {
         // Both bytes are cleared because the port is 16 bits wide; clearing 0x1b alone would
         // leave port 0x59, which is 89.
         b[42] = 0;
         b[43] = 0;
       },
       refused + "pcp assigned external port zero", true},
      {"carrier-grade NAT", setAddr("::ffff:100.64.1.2"),
       refused + "pcp assigned non-routable external address 100.64.1.2", true},
      {"private", setAddr("::ffff:192.168.1.10"),
       refused + "pcp assigned non-routable external address 192.168.1.10", true},
      {"unspecified", setAddr("::"),
       refused + "pcp assigned non-routable external address ::", true},
      {"IPv6 link-local", setAddr("fe80::1"),
       refused + "pcp assigned non-routable external address fe80::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = GoodResponse();
    c.mutate(b);
    base::Result<Mapping> m = parsePCPMap(b, kNonce);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), c.want);
    // Checked apart from the text, since callers tell a refusal by the wrapped error and not by
    // its wording.
    EXPECT_EQ(m.error().Has(ErrRefused()), c.refused);
  }
}

// Tries the lengths 0 to 59. The length check has to come before any field is read; otherwise a
// short prefix would give another error or a read past its end.
TEST(PCPTest, EveryTruncationIsTooShort) {
  const std::vector<uint8_t> full = GoodResponse();
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    base::Result<Mapping> m = parsePCPMap(prefix, kNonce);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(),
              "portmapper: pcp response too short (" + std::to_string(n) + " bytes)");
  }
}

TEST(PCPTest, PublicDocumentationRangeIsAccepted) {
  std::vector<uint8_t> b = GoodResponse();
  auto a = IP("::ffff:203.0.113.7").As16();
  std::copy(a.begin(), a.end(), b.begin() + 44);
  base::Result<Mapping> m = parsePCPMap(b, kNonce);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->external.String(), "203.0.113.7:7001");
}

// A refusal carrying our nonce has to end the wait, since the gateway has decided and parsePCPMap
// can then report why. The same refusal with another nonce must be dropped, or a stray datagram
// could end the exchange before the real answer arrives. The truncated case keeps 24 bytes and so
// stops just where the nonce would begin.
TEST(PCPTest, OnlyAnswersForOurMappingEndTheWait) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool answers;
  };
  const Case cases[] = {
      {"success", [](auto&) {}, true},
      {"refusal for our nonce", [](auto& b) { b[3] = 2; }, true},
      {"refusal for another nonce",
       [](auto& b) {
         b[3] = 2;
         b[24] ^= 1;
       },
       false},
      {"success for another nonce", [](auto& b) { b[24] ^= 1; }, false},
      {"truncated", [](auto& b) { b.resize(24); }, false},
      {"NAT-PMP header", [](auto& b) { b[0] = 0; }, false},
      {"other protocol", [](auto& b) { b[36] = 6; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = GoodResponse();
    c.mutate(b);
    EXPECT_EQ(pcpAnswers(b, kNonce).has_value(), c.answers);
  }
}

}  // namespace
}  // namespace veln::portmapper
