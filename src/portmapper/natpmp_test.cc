/*
 * Pins the exact bytes of the requests, the exact text of each parse error and the line between
 * refusals and datagrams to drop. The failure tests start from a valid response, GoodMap or
 * GoodAddr, and damage it just enough to reach one check, so the expected message shows which
 * check fired. Each damaged response also goes through the matching "Answers" function, which must
 * accept it exactly when the error is a refusal. A last test cuts both responses at every shorter
 * length.
 */
#include "portmapper/natpmp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/hexbytes.h"

namespace veln::portmapper {
namespace {

using testing::Hex;
using testing::ToHex;

// Comparing hex strings and not byte vectors makes a failure print readable bytes.
TEST(NATPMPTest, BuildsRequestsInTheRFCLayout) {
  // version 0, map UDP, reserved, internal 7000, suggested 7000, lifetime 7200
  EXPECT_EQ(ToHex(buildNATPMPMap(7000, 7000, 7200)), ToHex(Hex("00 01 0000 1b58 1b58 00001c20")));
  // Three different field values, so swapped fields would show: 51820 is ca6c, port 1 is 0001, and
  // lifetime 0 is written as it stands.
  EXPECT_EQ(ToHex(buildNATPMPMap(51820, 1, 0)), ToHex(Hex("00 01 0000 ca6c 0001 00000000")));
  EXPECT_EQ(ToHex(kNATPMPAddrRequest), "0000");
}

// The external port differs from the internal one by a single byte, 1b59 against 1b58, so a parser
// reading the wrong field gives 7000 where 7001 is expected.
std::vector<uint8_t> GoodMap() {
  // version 0, response+map UDP, result 0, epoch, internal 7000, external 7001, 7200 s
  return Hex("00 81 0000 00000abc 1b58 1b59 00001c20");
}

std::vector<uint8_t> GoodAddr() {
  // version 0, response+address, result 0, epoch, 203.0.113.7
  return Hex("00 80 0000 00000abc cb007107");
}

using Mut = std::function<void(std::vector<uint8_t>&)>;
// One damaged response: mutate edits a fresh copy of the good bytes, want is the whole error text,
// and refused says whether the error must carry ErrRefused.
struct BadCase {
  const char* name;
  Mut mutate;
  std::string want;
  bool refused;
};
// The text refusedError is expected to put before its reason. It is a std::string so that the
// tables can append literals with +.
const std::string kRefused = "portmapper: gateway refused the mapping: ";

TEST(NATPMPTest, ParsesMapResponse) {
  base::Result<NATPMPMapping> m = parseNATPMPMap(GoodMap(), 7000);
  // ASSERT, not EXPECT: the lines after it dereference the result, which needs a value.
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->external_port, 7001);
  EXPECT_EQ(m->lifetime, 7200u);
}

// The cases follow the parser's order of checks: length, header, result code, internal port,
// lifetime, external port. Moving a check there can change which message a case gets.
TEST(NATPMPTest, RejectsBadMapResponses) {
  const BadCase cases[] = {
      {"15 bytes", [](auto& b) { b.pop_back(); },
       "portmapper: nat-pmp map response too short (15 bytes)", false},
      {"version 2", [](auto& b) { b[0] = 2; },
       "portmapper: unexpected nat-pmp map response header 0x2 0x81", false},
      {"address response", [](auto& b) { b[1] = 0x80; },
       "portmapper: unexpected nat-pmp map response header 0x0 0x80", false},
      {"TCP mapping response", [](auto& b) { b[1] = 0x82; },
       "portmapper: unexpected nat-pmp map response header 0x0 0x82", false},
      {"result code 3", [](auto& b) { b[3] = 3; }, kRefused + "nat-pmp result code 3", true},
      {"result code before internal port",
       [](auto& b) {
         // Two faults at once: bytes 2-3 become 01 00, code 256, and the internal port becomes
         // 7001. The result code must win, and a code held only in the high byte must still be
         // seen.
         b[2] = 1;
         b[9] = 0x59;
       },
       kRefused + "nat-pmp result code 256", true},
      {"another internal port", [](auto& b) { b[9] = 0x59; },
       "portmapper: nat-pmp response for internal port 7001, want 7000", false},
      {"zero lifetime", [](auto& b) { std::fill(b.begin() + 12, b.end(), 0); },
       kRefused + "nat-pmp granted a zero lifetime", true},
      {"external port zero",
       [](auto& b) {
         // Both bytes have to be cleared, since 1b 00 or 00 59 would still be a valid port.
         b[10] = 0;
         b[11] = 0;
       },
       kRefused + "nat-pmp assigned external port zero", true},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = GoodMap();
    c.mutate(b);
    base::Result<NATPMPMapping> m = parseNATPMPMap(b, 7000);
    // Stops the test on an unexpected success, as the lines below read the error.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), c.want);
    EXPECT_EQ(m.error().Has(ErrRefused()), c.refused);
    // Refusals are answers; everything else is dropped while waiting.
    EXPECT_EQ(natpmpMapAnswers(b, 7000).has_value(), c.refused);
  }
}

TEST(NATPMPTest, ParsesAddressResponse) {
  base::Result<base::IPAddr> a = parseNATPMPExternalAddr(GoodAddr());
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->String(), "203.0.113.7");
  EXPECT_TRUE(natpmpAddrAnswers(GoodAddr()).has_value());
}

TEST(NATPMPTest, RejectsBadAddressResponses) {
  // Builds a mutation that overwrites the address in bytes 8-11. The inner lambda captures by copy
  // because it runs after setAddr has returned.
  auto setAddr = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) -> Mut {
    return [=](std::vector<uint8_t>& r) {
      r[8] = a;
      r[9] = b;
      r[10] = c;
      r[11] = d;
    };
  };
  const BadCase cases[] = {
      {"11 bytes", [](auto& b) { b.pop_back(); },
       "portmapper: nat-pmp address response too short (11 bytes)", false},
      {"map response", [](auto& b) { b[1] = 0x81; },
       "portmapper: unexpected nat-pmp address response header 0x0 0x81", false},
      {"version 2", [](auto& b) { b[0] = 2; },
       "portmapper: unexpected nat-pmp address response header 0x2 0x80", false},
      {"result code 3 (no external address yet)", [](auto& b) { b[3] = 3; },
       kRefused + "nat-pmp address result code 3", true},
      {"no address (0.0.0.0)", setAddr(0, 0, 0, 0),
       kRefused + "gateway reports non-routable external address 0.0.0.0", true},
      {"private", setAddr(10, 0, 0, 1),
       kRefused + "gateway reports non-routable external address 10.0.0.1", true},
      {"carrier-grade NAT", setAddr(100, 127, 255, 1),
       kRefused + "gateway reports non-routable external address 100.127.255.1", true},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = GoodAddr();
    c.mutate(b);
    base::Result<base::IPAddr> a = parseNATPMPExternalAddr(b);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), c.want);
    EXPECT_EQ(a.error().Has(ErrRefused()), c.refused);
    // A refusal, such as a private address, ends the wait; a short datagram or a wrong header does
    // not.
    EXPECT_EQ(natpmpAddrAnswers(b).has_value(), c.refused);
  }
}

// Covers lengths 0 to 15 for the map response and 0 to 11 for the address response. The length
// check has to come before any byte is read, even for an empty span, and the message has to report
// the actual size.
TEST(NATPMPTest, EveryTruncationIsTooShort) {
  const std::vector<uint8_t> map = GoodMap(), addr = GoodAddr();
  for (size_t n = 0; n < map.size(); ++n) {
    std::vector<uint8_t> p(map.begin(), map.begin() + static_cast<std::ptrdiff_t>(n));
    base::Result<NATPMPMapping> m = parseNATPMPMap(p, 7000);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(),
              "portmapper: nat-pmp map response too short (" + std::to_string(n) + " bytes)");
  }
  for (size_t n = 0; n < addr.size(); ++n) {
    std::vector<uint8_t> p(addr.begin(), addr.begin() + static_cast<std::ptrdiff_t>(n));
    base::Result<base::IPAddr> a = parseNATPMPExternalAddr(p);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(),
              "portmapper: nat-pmp address response too short (" + std::to_string(n) + " bytes)");
  }
}

}  // namespace
}  // namespace veln::portmapper
