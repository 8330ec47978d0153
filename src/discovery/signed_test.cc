/*
 * Pins the exact bytes, sizes, limits and error texts of the discovery encodings, then checks them
 * together with real signatures. Layout tests use patterned keys, stamps and signatures that need
 * not be cryptographically valid, and compare as hex text so that a mismatch is readable. Two
 * templates do the exhaustive work: one cuts an encoding at each length, the other flips each bit
 * of a signed message. The signature tests build a statement, sign its SignedBytes, encode it, and
 * verify what the parser gives back.
 */
#include "discovery/signed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/hexbytes.h"
#include "testing/keys.h"
#include "xeddsa/xeddsa.h"

namespace veln::discovery {
namespace {

using base::AddrPort;
using ::testing::ElementsAre;
using testing::EP;
using testing::Hex;
using ::testing::IsEmpty;
using testing::ToHex;

// Fills the key with consecutive values, so Key(1) is 01, 02, 03 and so on. A field that is
// shifted or reversed therefore shows up in a comparison.
identity::PublicKey Key(uint8_t b) {
  identity::PublicKey k;
  for (size_t i = 0; i < k.bytes.size(); i++) k.bytes[i] = static_cast<uint8_t>(b + i);
  return k;
}

// Repeats one byte through the whole stamp. This is not a meaningful time, but it is easy to spot
// in a layout.
base::Tai64n Stamp(uint8_t b) {
  base::Tai64n ts;
  ts.fill(b);
  return ts;
}

// Each position gets a different value, and two different seeds differ at every position. Sig(1)
// starts 01 00 03 02.
Signature Sig(uint8_t b) {
  Signature s;
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(b ^ i);
  return s;
}

// Joins parts into one vector. The parts are views, often of temporaries that last until the
// calling expression ends, so the bytes are copied here.
std::vector<uint8_t> Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every strict prefix of a complete encoding must fail with the given error.
template <typename Parse>
void ExpectEveryTruncationFails(const std::vector<uint8_t>& full, Parse parse,
                                const std::string& want) {
  // Starts at the empty prefix and stops one byte short of the full encoding, which is not itself
  // parsed here.
  for (size_t n = 0; n < full.size(); n++) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    // A copy of exactly n bytes, so the sanitizers catch any read past it.
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto got = parse(prefix);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(EndpointFormTest, EncodesEachAddressKind) {
  struct Case {
    const char* name;
    AddrPort ep;
    const char* hex;
  };
  // Ports are low byte first: 12345 is 0x3039 and becomes 39 30, and 7000 is 0x1b58 and becomes 58
  // 1b. The zone en0 is its bare characters, 65 6e 30, with no length before them.
  const Case cases[] = {
      {"ipv4, port little-endian", EP("198.51.100.10:12345"), "c633640a 3930"},
      {"invalid address", AddrPort(base::IPAddr(), 7000), "581b"},
      {"ipv6", EP("[2001:db8::1]:7000"), "20010db8000000000000000000000001 581b"},
      {"ipv6 with zone", EP("[fe80::1%en0]:65535"), "fe800000000000000000000000000001 656e30 ffff"},
      {"ipv4-mapped ipv6 stays 16 bytes", EP("[::ffff:192.0.2.1]:1"),
       "00000000000000000000ffffc0000201 0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the expected text through Hex and ToHex removes its spacing and letter case, so the
    // table can group the digits by field.
    EXPECT_EQ(ToHex(MarshalEndpoint(c.ep)), ToHex(Hex(c.hex)));
    auto back = ParseEndpoint(Hex(c.hex));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.ep);
  }
}

TEST(EndpointFormTest, DecodesByLength) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    std::string want;  // endpoint text when ok
  };
  // The cases sit on both sides of the accepted address lengths 0, 4 and 16: 1, 3, 5 and 15 fail,
  // while 17 is an IPv6 address with the one-byte zone 78, the letter x.
  const Case cases[] = {
      {"empty", "", false, ""},
      {"one byte", "39", false, ""},
      {"port only: invalid address", "3930", true, "invalid AddrPort"},
      {"1-byte address", "01 3930", false, ""},
      {"3-byte address", "010203 3930", false, ""},
      {"5-byte address", "0102030405 3930", false, ""},
      {"15-byte address", "0102030405060708090a0b0c0d0e0f 3930", false, ""},
      {"ipv4", "c633640a 3930", true, "198.51.100.10:12345"},
      {"17 bytes: one-byte zone", "fe800000000000000000000000000001 78 3930", true,
       "[fe80::1%x]:12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in = Hex(c.hex);
    auto got = ParseEndpoint(in);
    // An assertion rather than an expectation, because the lines below read the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->String(), c.want);
    } else {
      EXPECT_EQ(got.error().text(), "discovery: malformed endpoint");
    }
  }
}

// An observed-endpoint report names an address as the sender sees it: never scoped, never longer
// than an IPv6 address and port.
TEST(EndpointTest, UnscopedParseRefusesZonesAndLongerBodies) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // nullptr: refused with "discovery: malformed endpoint"
  };
  const std::string v6 = "20010db8000000000000000000000001";
  // The plain IPv6 case is exactly 18 bytes, the longest accepted; one zone byte makes 19. Two hex
  // digits make a byte, so 2 * 237 characters are a 237-byte zone, which a list entry could still
  // carry. The 5-byte address passes the length limit and is refused by ParseEndpoint.
  const Case cases[] = {
      {"ipv4", "c633640a 3930", "198.51.100.10:12345"},
      {"ipv6", v6 + "3930", "[2001:db8::1]:12345"},
      {"port only", "3930", "invalid AddrPort"},
      {"one-byte zone", v6 + "78 3930", nullptr},
      {"237-byte zone", v6 + std::string(2 * 237, 'a') + "3930", nullptr},
      {"1300-byte zone", v6 + std::string(2 * 1300, 'f') + "3930", nullptr},
      {"5-byte address", "0102030405 3930", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUnscopedEndpoint(Hex(c.body));
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "discovery: malformed endpoint");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

TEST(EndpointListTest, ExactBytes) {
  EXPECT_EQ(ToHex(MarshalEndpoints({})), "0000");
  const AddrPort one[] = {EP("198.51.100.10:12345")};
  EXPECT_EQ(ToHex(MarshalEndpoints(one)), ToHex(Hex("00 01 06 C6 33 64 0A 39 30")));
  // The entry lengths are 06 for 4 + 2 bytes and 12 for 16 + 2 = 18. The count before them is
  // big-endian, unlike the ports.
  const AddrPort two[] = {EP("198.51.100.10:12345"), EP("[2001:db8::1]:7000")};
  EXPECT_EQ(ToHex(MarshalEndpoints(two)),
            ToHex(Hex("0002 06 c633640a3930 12 20010db8000000000000000000000001581b")));
}

TEST(EndpointListTest, RoundTripLeavesTrailingBytes) {
  // One endpoint of each shape, so the entries differ in length: 2 + 7 + 19 + 23 + 3 = 54 bytes.
  // The two bytes added afterwards must not be included in consumed.
  const AddrPort eps[] = {EP("198.51.100.10:12345"), EP("[2001:db8::1]:7000"),
                          EP("[fe80::1%eth0]:1"), AddrPort(base::IPAddr(), 9)};
  std::vector<uint8_t> enc = MarshalEndpoints(eps);
  const size_t len = enc.size();
  enc.push_back(0xaa);
  enc.push_back(0xbb);
  auto got = parseEndpointsAt(enc);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->consumed, len);
  EXPECT_THAT(got->endpoints, ElementsAre(eps[0], eps[1], eps[2], eps[3]));
}

TEST(EndpointListTest, SixteenEndpointsAtMost) {
  std::vector<AddrPort> eps;
  for (int i = 1; i <= 17; i++) {
    eps.emplace_back(base::IPAddr::V4({192, 0, 2, static_cast<uint8_t>(i)}), 7000);
  }
  std::vector<uint8_t> enc = MarshalEndpoints(eps);
  // The seventeenth endpoint leaves no trace: the list is 114 bytes and its count says 16.
  EXPECT_EQ(enc.size(), 2u + 16 * 7);
  EXPECT_EQ(enc[0], 0);
  EXPECT_EQ(enc[1], 16);
  auto got = parseEndpointsAt(enc);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->endpoints, std::vector<AddrPort>(eps.begin(), eps.begin() + 16));

  // A count of 17 fails even when 17 entries follow.
  std::vector<uint8_t> seventeen = enc;
  // Raises the count and then supplies one more well-formed entry, so the limit is the one reason
  // left to refuse the list.
  seventeen[1] = 17;
  const std::vector<uint8_t> entry = Hex("06 c000021139 1b");
  seventeen.insert(seventeen.end(), entry.begin(), entry.end());
  auto bad = parseEndpointsAt(seventeen);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "discovery: malformed gossip");
}

TEST(EndpointListTest, OverlongEncodingsAreSkippedNotCounted) {
  // 16 address bytes + zone + 2 port bytes must fit the one-byte entry length.
  const AddrPort fits(base::IPAddr::Parse("fe80::1").value().WithZone(std::string(237, 'z')), 1);
  const AddrPort too_long(base::IPAddr::Parse("fe80::1").value().WithZone(std::string(238, 'z')),
                          1);
  // The endpoint that does not fit comes first, which shows that skipping it neither ends the loop
  // nor uses up a place.
  const AddrPort eps[] = {too_long, EP("192.0.2.1:1"), fits};
  std::vector<uint8_t> enc = MarshalEndpoints(eps);
  auto got = parseEndpointsAt(enc);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->endpoints, ElementsAre(EP("192.0.2.1:1"), fits));
  // The count, an IPv4 entry of 7, and the largest possible entry: one length byte and 255 bytes
  // of endpoint.
  EXPECT_EQ(enc.size(), 2u + 7 + 256);
}

TEST(EndpointListTest, MalformedListsFail) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // 0011 is 17, one above the limit. An entry length of 05 leaves a 3-byte address, and 01 leaves
  // no room for a port; both are faults found by ParseEndpoint, yet the list's own error must come
  // out.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "00"},
      {"count above 16", "0011"},
      {"count 0xffff", "ffff"},
      {"missing entry", "0001"},
      {"short entry", "0001 06 c633640a39"},
      {"entry of a bad length", "0001 05 c633640a39"},
      {"entry of one byte", "0001 01 39"},
      {"second entry missing", "0002 06 c633640a3930"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseEndpointsAt(Hex(c.hex));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "discovery: malformed gossip");
  }
  // The second entry has a zone, whose length is implied by the entry size. A cut inside it must
  // fail rather than pass as a shorter zone.
  const AddrPort eps[] = {EP("198.51.100.10:12345"), EP("[fe80::1%eth0]:1")};
  ExpectEveryTruncationFails(
      MarshalEndpoints(eps), [](std::span<const uint8_t> b) { return parseEndpointsAt(b); },
      "discovery: malformed gossip");
}

TEST(StampTest, KnownValuesAndOrder) {
  using std::chrono::milliseconds;
  // TAI64N puts seconds first, offset by 2^62, then nanoseconds, both big-endian. Second 1 appears
  // here with a low byte of 0B, and the half second is 500,000,000 ns, which is 1DCD6500.
  // Big-endian order is what makes bytewise comparison follow time.
  const base::WallTime one_and_a_half{milliseconds(1500)};
  const base::WallTime one{milliseconds(1000)};
  EXPECT_EQ(ToHex(base::MakeTai64n(one_and_a_half)),
            ToHex(Hex("40 00 00 00 00 00 00 0B 1D CD 65 00")));
  EXPECT_GT(base::MakeTai64n(one_and_a_half), base::MakeTai64n(one));
  EXPECT_EQ(ToHex(base::MakeTai64n(one)), ToHex(Hex("40 00 00 00 00 00 00 0B 00 00 00 00")));
}

TEST(SignedRecordTest, SizesAndLayout) {
  // The initializer follows the struct's order, with Endpoints before TS; on the wire the stamp
  // comes before the list. An empty list still costs its 2 count bytes, so the size is 108 + 2.
  SignedRecord empty{Key(1), {}, Stamp(0x40), Sig(2)};
  EXPECT_EQ(empty.WireSize(), 110u);
  const SignedRecord one_rec[] = {empty};
  std::vector<uint8_t> batch = MarshalSignedGossip(one_rec);
  ASSERT_EQ(batch.size(), 112u);
  EXPECT_EQ(ToHex(batch),
            ToHex(Cat({Hex("0001"), Key(1).bytes, Stamp(0x40), Hex("0000"), Sig(2)})));

  for (size_t n : {1u, 3u, 16u}) {
    SignedRecord rec{Key(1), {}, Stamp(1), Sig(1)};
    for (size_t i = 0; i < n; i++) {
      rec.Endpoints.emplace_back(base::IPAddr::V4({203, 0, 113, static_cast<uint8_t>(i)}), 7000);
    }
    // Each IPv4 entry adds 7 bytes, so the three sizes are 117, 131 and 222.
    EXPECT_EQ(rec.WireSize(), 110 + 7 * n);
    const SignedRecord recs[] = {rec};
    EXPECT_EQ(MarshalSignedGossip(recs).size(), 2 + rec.WireSize());
  }
}

TEST(SignedRecordTest, GossipRoundTrip) {
  // The lists differ in length, and one is empty. If the parser skipped a wrong number of bytes
  // after a list, the signature and the records behind it would come out shifted.
  const std::vector<SignedRecord> recs = {
      {Key(1), {EP("198.51.100.10:12345"), EP("[2001:db8::1]:7000")}, Stamp(0x40), Sig(1)},
      {Key(2), {}, Stamp(0x41), Sig(2)},
      {Key(3), {EP("[fe80::1%eth0]:1"), AddrPort(base::IPAddr(), 5)}, Stamp(0x42), Sig(3)},
  };
  std::vector<uint8_t> wire = MarshalSignedGossip(recs);
  auto got = ParseSignedGossip(wire);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), recs.size());
  for (size_t i = 0; i < recs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].Subject, recs[i].Subject);
    EXPECT_EQ((*got)[i].Endpoints, recs[i].Endpoints);
    EXPECT_EQ((*got)[i].TS, recs[i].TS);
    EXPECT_EQ((*got)[i].Sig, recs[i].Sig);
  }

  // Bytes after the last record are ignored.
  wire.push_back(0x01);
  wire.push_back(0x02);
  got = ParseSignedGossip(wire);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);
}

TEST(SignedRecordTest, GossipBatchLimits) {
  auto empty = ParseSignedGossip(Hex("0000"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_EQ(ToHex(MarshalSignedGossip({})), "0000");

  // One record more than a batch holds. The last gets its own key and is reused below as the
  // record that follows a full batch.
  std::vector<SignedRecord> many(257, SignedRecord{Key(1), {}, Stamp(1), Sig(1)});
  many[256].Subject = Key(9);
  std::vector<uint8_t> wire = MarshalSignedGossip(many);
  EXPECT_EQ(wire.size(), 2u + 256 * 110);
  EXPECT_EQ(ToHex(std::span(wire).first(2)), "0100");
  auto got = ParseSignedGossip(wire);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 256u);

  // A count of 257 is refused even when 257 records follow.
  wire[1] = 1;
  // Together the two bytes now read 0x0101, which is 257.
  wire[0] = 1;
  const SignedRecord last[] = {many[256]};
  std::vector<uint8_t> extra = MarshalSignedGossip(last);
  // Leaves out the 2 count bytes of the second batch, so that its record directly follows the
  // other 256.
  wire.insert(wire.end(), extra.begin() + 2, extra.end());
  got = ParseSignedGossip(wire);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "discovery: malformed signed gossip");
}

TEST(SignedRecordTest, MalformedGossipIsRefusedWhole) {
  const std::vector<SignedRecord> recs = {
      {Key(1), {EP("198.51.100.10:12345")}, Stamp(0x40), Sig(1)},
      {Key(2), {EP("[fe80::1%eth0]:1")}, Stamp(0x41), Sig(2)},
  };
  const std::vector<uint8_t> wire = MarshalSignedGossip(recs);
  ExpectEveryTruncationFails(
      wire, [](std::span<const uint8_t> b) { return ParseSignedGossip(b); },
      "discovery: malformed signed gossip");

  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // First record: count at 0-1, Subject 2-33, TS 34-45, list count 46-47, entry length 48.
  const Case cases[] = {
      {"count says 3", 1, 3},
      {"endpoint count above 16", 47, 17},
      {"endpoint count 2", 47, 2},
      {"entry length of 5", 48, 5},
      {"entry length past the end", 48, 0xff},
  };
  // Each case changes one byte of a valid batch. With an endpoint count of 2, the first signature
  // byte, 01, is taken for an entry length, and a one-byte entry has no port. A length of 0xff
  // fails because fewer than 255 bytes remain in the batch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = wire;
    bad[c.offset] = c.value;
    auto got = ParseSignedGossip(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "discovery: malformed signed gossip");
  }

  // A count of 2 with only one complete record fails.
  const SignedRecord first[] = {recs[0]};
  std::vector<uint8_t> one = MarshalSignedGossip(first);
  // The first record is complete and parses, but the result must still be an error, not a batch of
  // one.
  one[1] = 2;
  EXPECT_FALSE(ParseSignedGossip(one).has_value());
}

TEST(SignedPunchTest, LayoutAndRoundTrip) {
  // Here Sig precedes Endpoints both in the struct and on the wire, unlike in SignedRecord.
  SignedPunch p{Key(7), Stamp(0x40), Sig(7), {EP("203.0.113.5:7000"), EP("[2001:db8::2]:1")}};
  std::vector<uint8_t> wire = MarshalSignedPunch(p);
  // The signature comes before the endpoint list.
  EXPECT_EQ(ToHex(wire),
            ToHex(Cat({Key(7).bytes, Stamp(0x40), Sig(7), MarshalEndpoints(p.Endpoints)})));
  wire.push_back(0xee);  // ignored
  auto got = ParseSignedPunch(wire);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Requester, p.Requester);
  EXPECT_EQ(got->TS, p.TS);
  EXPECT_EQ(got->Sig, p.Sig);
  EXPECT_EQ(got->Endpoints, p.Endpoints);
}

TEST(SignedPunchTest, MalformedPunches) {
  // The fixed fields take 32 + 12 + 64 = 108 bytes, so 108 and 109 are the list count. They must
  // be cleared, since 0x5a5a would be far above the limit of 16.
  std::vector<uint8_t> minimal(110, 0x5a);
  minimal[108] = 0;
  minimal[109] = 0;
  auto got = ParseSignedPunch(minimal);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->Endpoints, IsEmpty());

  // Below 110 bytes: the punch's own error.
  ExpectEveryTruncationFails(
      minimal, [](std::span<const uint8_t> b) { return ParseSignedPunch(b); },
      "discovery: malformed signed punch");

  // From 110 bytes on, a bad endpoint list gives the list's error unchanged.
  SignedPunch p{Key(7), Stamp(0x40), Sig(7), {EP("203.0.113.5:7000"), EP("[2001:db8::2]:1")}};
  const std::vector<uint8_t> wire = MarshalSignedPunch(p);
  // These prefixes pass the minimum size and hold a complete count of 2, but one of the entries is
  // cut or absent. The full punch is 108 + 2 + 7 + 19 = 136 bytes.
  for (size_t n = 110; n < wire.size(); n++) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> prefix(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    auto bad = ParseSignedPunch(prefix);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "discovery: malformed gossip");
  }
  std::vector<uint8_t> bad_count = wire;
  // Offset 109 is the low byte of the list count.
  bad_count[109] = 17;
  EXPECT_EQ(ParseSignedPunch(bad_count).error().text(), "discovery: malformed gossip");
}

TEST(VouchTest, SizesAndNameLimit) {
  // Names at the limit, one byte over it and empty. The first and last give 141 + 64 = 205 and 141
  // + 0.
  Vouch v64{Key(1), Key(2), std::string(64, 'n'), Stamp(3), Sig(4)};
  Vouch v65{Key(1), Key(2), std::string(65, 'n'), Stamp(3), Sig(4)};
  Vouch v0{Key(1), Key(2), "", Stamp(3), Sig(4)};
  EXPECT_EQ(v64.WireSize(), 205u);
  EXPECT_EQ(v65.WireSize(), 0u);
  EXPECT_EQ(v0.WireSize(), 141u);

  const Vouch only64[] = {v64};
  EXPECT_EQ(MarshalVouches(only64).size(), 2u + 205);
  // When every vouch is skipped, the batch is still well formed: a count of zero.
  const Vouch only65[] = {v65, v65};
  EXPECT_EQ(ToHex(MarshalVouches(only65)), "0000");
  // Skipped vouches stand before and between the good ones, so the count has to follow what was
  // written, not the position in the input.
  const Vouch mixed[] = {v65, v0, v65, v64};
  std::vector<uint8_t> wire = MarshalVouches(mixed);
  EXPECT_EQ(wire.size(), 2u + 141 + 205);
  auto got = ParseVouches(wire);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].SubjectName, "");
  EXPECT_EQ((*got)[1].SubjectName, v64.SubjectName);

  // Signed bytes cut a long name to 64 bytes; the length byte says so.
  EXPECT_EQ(v0.SignedBytes().size(), 89u);
  EXPECT_EQ(v64.SignedBytes().size(), 89u + 64);
  EXPECT_EQ(v65.SignedBytes(), v64.SignedBytes());
}

TEST(VouchTest, LayoutAndRoundTrip) {
  // The second name has a byte outside ASCII, a zero byte and a newline. Its length is given
  // explicitly because a string built from the literal alone would stop at the zero.
  const std::vector<Vouch> vs = {
      {Key(1), Key(2), "bob", Stamp(0x40), Sig(1)},
      {Key(1), Key(3), std::string("\xff\x00\n raw", 7), Stamp(0x40), Sig(2)},
  };
  std::vector<uint8_t> wire = MarshalVouches(vs);
  EXPECT_EQ(
      ToHex(std::span(wire).first(2 + 141 + 3)),
      ToHex(Cat({Hex("0002"), Key(1).bytes, Key(2).bytes, Hex("03 626f62"), Stamp(0x40), Sig(1)})));
  wire.push_back(0);  // trailing bytes are ignored
  auto got = ParseVouches(wire);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  for (size_t i = 0; i < vs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].Introducer, vs[i].Introducer);
    EXPECT_EQ((*got)[i].Subject, vs[i].Subject);
    EXPECT_EQ((*got)[i].SubjectName, vs[i].SubjectName);
    EXPECT_EQ((*got)[i].TS, vs[i].TS);
    EXPECT_EQ((*got)[i].Sig, vs[i].Sig);
  }
}

TEST(VouchTest, BatchLimitsAndMalformedBatches) {
  // A one-letter name makes each vouch 142 bytes. The extra vouch is dropped, and the count reads
  // 0100, which is 256.
  std::vector<Vouch> many(257, Vouch{Key(1), Key(2), "x", Stamp(1), Sig(1)});
  std::vector<uint8_t> wire = MarshalVouches(many);
  EXPECT_EQ(wire.size(), 2u + 256 * 142);
  EXPECT_EQ(ToHex(std::span(wire).first(2)), "0100");
  ASSERT_TRUE(ParseVouches(wire).has_value());
  EXPECT_EQ(ParseVouches(wire)->size(), 256u);
  wire[1] = 1;  // 257
  EXPECT_EQ(ParseVouches(wire).error().text(), "discovery: malformed vouch");

  const std::vector<Vouch> two = {{Key(1), Key(2), "bob", Stamp(0x40), Sig(1)},
                                  {Key(1), Key(3), "carol", Stamp(0x40), Sig(2)}};
  const std::vector<uint8_t> good = MarshalVouches(two);
  ExpectEveryTruncationFails(
      good, [](std::span<const uint8_t> b) { return ParseVouches(b); },
      "discovery: malformed vouch");

  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // First vouch: count 0-1, Introducer 2-33, Subject 34-65, name length 66.
  const Case cases[] = {
      {"name length 65", 66, 65},
      {"name length 0xff", 66, 0xff},
      {"count 3", 1, 3},
      {"name length past the end", 66, 64},
  };
  // Lengths 65 and 0xff break the name limit. Length 64 is within it, so the first vouch still
  // parses but ends 61 bytes later, at 207 instead of 146. The 85 bytes left cannot hold a second
  // vouch, which needs at least 141.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    bad[c.offset] = c.value;
    auto got = ParseVouches(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "discovery: malformed vouch");
  }

  // A name length of 65 fails even with 65 name bytes present.
  std::vector<uint8_t> long_name = Cat({Hex("0001"), Key(1).bytes, Key(2).bytes, Hex("41")});
  // The length byte 41 is 65. Enough bytes follow for that name, the stamp and the signature, so
  // the name limit is the one thing that can refuse this batch.
  long_name.insert(long_name.end(), 65 + 12 + 64, 'a');
  EXPECT_EQ(ParseVouches(long_name).error().text(), "discovery: malformed vouch");
}

TEST(SignedBytesTest, ExactInputOfEachKind) {
  const AddrPort eps[] = {EP("198.51.100.10:12345")};
  const std::vector<uint8_t> list = MarshalEndpoints(eps);
  const std::vector<uint8_t> prefix = Hex("76656c6e2f7369672f7631");  // "veln/sig/v1"
  // The record and the punch get equal keys, stamps, signatures and lists, so the byte after the
  // prefix is what tells their signed bytes apart.
  SignedRecord rec{Key(1), {eps[0]}, Stamp(0x40), Sig(9)};
  SignedPunch punch{Key(1), Stamp(0x40), Sig(9), {eps[0]}};
  Vouch vouch{Key(1), Key(2), "bob", Stamp(0x40), Sig(9)};

  EXPECT_EQ(ToHex(rec.SignedBytes()),
            ToHex(Cat({prefix, Hex("01"), Key(1).bytes, Stamp(0x40), list})));
  // The fixed part is 11 + 1 + 32 + 12 = 56 bytes, and this list adds 9.
  EXPECT_EQ(rec.SignedBytes().size(), 56 + list.size());
  EXPECT_EQ(ToHex(punch.SignedBytes()),
            ToHex(Cat({prefix, Hex("02"), Key(1).bytes, Stamp(0x40), list})));
  EXPECT_EQ(
      ToHex(vouch.SignedBytes()),
      ToHex(Cat({prefix, Hex("03"), Key(1).bytes, Key(2).bytes, Hex("03 626f62"), Stamp(0x40)})));
  // A record and a punch with the same fields differ in the domain byte alone.
  EXPECT_NE(rec.SignedBytes(), punch.SignedBytes());
  // The signature itself is not signed.
  SignedRecord other_sig = rec;
  other_sig.Sig = Sig(1);
  EXPECT_EQ(other_sig.SignedBytes(), rec.SignedBytes());
}

// A matching key pair; pub is derived from priv in NewSigner and goes into the statement as its
// signer.
struct Signer {
  identity::PrivateKey priv;
  identity::PublicKey pub;
};

Signer NewSigner() {
  Signer s;
  s.priv = identity::GeneratePrivateKey().value();
  s.pub = s.priv.Public().value();
  return s;
}

// Signs the message exactly as given. Callers pass SignedBytes(), never the wire form, which
// contains the signature.
Signature SignWith(const Signer& s, const std::vector<uint8_t>& msg) {
  return xeddsa::Sign(s.priv.bytes, msg).value();
}

bool Verifies(const identity::PublicKey& key, const std::vector<uint8_t>& msg,
              const Signature& sig) {
  return xeddsa::Verify(key.bytes, msg, sig);
}

// Flips each bit of every wire byte in turn: the result must either not parse into one
// statement or not verify under its own signer. `accepts` parses and verifies.
template <typename Accepts>
void ExpectEveryBitFlipRefused(const std::vector<uint8_t>& wire, Accepts accepts) {
  // The unchanged message must be accepted first. Without this check, a parser or verifier that
  // refused everything would pass the loop below.
  ASSERT_TRUE(accepts(wire));
  for (size_t i = 0; i < wire.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::vector<uint8_t> bad = wire;
      // Flips one bit of a fresh copy, so exactly one bit differs from the valid message in each
      // attempt.
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(accepts(bad)) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(SignatureTest, RecordVerifiesAfterRoundTripAndNotAfterAnyChange) {
  const Signer signer = NewSigner();
  SignedRecord rec{signer.pub,
                   {EP("203.0.113.5:7000"), EP("[fe80::1%en0]:7001")},
                   base::MakeTai64n(base::WallTime(std::chrono::seconds(1700000000))),
                   {}};
  // Sig can be filled in afterwards because SignedBytes does not cover it.
  rec.Sig = SignWith(signer, rec.SignedBytes());
  const SignedRecord one[] = {rec};
  ExpectEveryBitFlipRefused(MarshalSignedGossip(one), [](std::span<const uint8_t> b) {
    auto got = ParseSignedGossip(b);
    // A flip can turn the batch count from 1 into 0, which parses as an empty batch. The size
    // check refuses that and also guards front().
    if (!got || got->size() != 1) return false;
    const SignedRecord& r = got->front();
    // Some flips still parse: an endpoint count changed from 2 to 0 makes later bytes pass for the
    // signature and leaves the rest as ignored trailing bytes. Verification has to catch those.
    return Verifies(r.Subject, r.SignedBytes(), r.Sig);
  });
}

TEST(SignatureTest, PunchVerifiesAfterRoundTripAndNotAfterAnyChange) {
  const Signer signer = NewSigner();
  SignedPunch punch{signer.pub,
                    base::MakeTai64n(base::WallTime(std::chrono::seconds(1))),
                    {},
                    {EP("198.51.100.10:12345"), EP("[2001:db8::1]:7000")}};
  punch.Sig = SignWith(signer, punch.SignedBytes());
  ExpectEveryBitFlipRefused(MarshalSignedPunch(punch), [](std::span<const uint8_t> b) {
    auto got = ParseSignedPunch(b);
    // A punch stands alone, so there is no batch count to check. A flip in Requester changes both
    // the key used for verifying and the signed bytes.
    return got && Verifies(got->Requester, got->SignedBytes(), got->Sig);
  });
}

TEST(SignatureTest, VouchVerifiesAfterRoundTripAndNotAfterAnyChange) {
  const Signer signer = NewSigner();
  Vouch vouch{signer.pub,
              Key(5),
              "bob's laptop",
              base::MakeTai64n(base::WallTime(std::chrono::seconds(1700000000))),
              {}};
  vouch.Sig = SignWith(signer, vouch.SignedBytes());
  const Vouch one[] = {vouch};
  ExpectEveryBitFlipRefused(MarshalVouches(one), [](std::span<const uint8_t> b) {
    auto got = ParseVouches(b);
    if (!got || got->size() != 1) return false;
    const Vouch& v = got->front();
    // The name has 12 bytes. Flipping bit 2 of its length gives 8, which still parses with 4 bytes
    // left over, so refusal depends on the signature.
    return Verifies(v.Introducer, v.SignedBytes(), v.Sig);
  });
}

TEST(SignatureTest, SignatureOfOneKindNeverVerifiesAsAnother) {
  const Signer signer = NewSigner();
  const base::Tai64n ts = base::MakeTai64n(base::WallTime(std::chrono::seconds(1)));
  SignedRecord rec{signer.pub, {EP("203.0.113.5:7000")}, ts, {}};
  rec.Sig = SignWith(signer, rec.SignedBytes());
  // Puts the record's signature on a punch with the same signer, stamp and endpoints. Their signed
  // bytes differ in the domain byte, 1 against 2, and that alone must make verification fail.
  const SignedPunch punch{signer.pub, ts, rec.Sig, rec.Endpoints};
  EXPECT_TRUE(Verifies(signer.pub, rec.SignedBytes(), rec.Sig));
  EXPECT_FALSE(Verifies(signer.pub, punch.SignedBytes(), rec.Sig));
  // Another signer's key does not verify it either.
  EXPECT_FALSE(Verifies(NewSigner().pub, rec.SignedBytes(), rec.Sig));
}

}  // namespace
}  // namespace veln::discovery
