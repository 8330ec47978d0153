/*
 * Checks the address and endpoint values through their public interface, mostly with tables of
 * input and expected result. Accepted text is compared with its canonical form and parsed again,
 * while rejected text is compared with the exact error message, so rewording an error in the
 * parser means changing these tables. Ordering and hashing are tested on lists already in sorted
 * order, each element against each other one. The last test feeds cut and altered literals to both
 * parsers and checks the round trip of whatever still parses.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace veln::base {
namespace {

// The table covers each way a literal can be written: full, shortened at the start, middle or end,
// with a zone, and with an IPv4 tail.
TEST(IPAddrTest, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* want;  // canonical text
    // Tells plain IPv4 from the mapped form, which prints a dotted quad too but stays 128.
    int bits;          // 32 or 128
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.0.2.1", "192.0.2.1", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"10.0.0.10", "10.0.0.10", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", 128},
      // A single zero group is not shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},
      // Longest run wins; on a tie the first one.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"1:0:0:0:0:0:0:0", "1::", 128},
      {"0:0:0:0:0:0:0:1", "::1", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"fe80::1%1", "fe80::1%1", 128},
      {"::%lo", "::%lo", 128},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", 128},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"fd00:1234:5678:9abc:def0:1234:5678:9abc", "fd00:1234:5678:9abc:def0:1234:5678:9abc", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<IPAddr> a = IPAddr::Parse(c.in);
    // ASSERT leaves the whole test on failure, because the lines below dereference the result.
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->Is4(), c.bits == 32);
    EXPECT_EQ(a->Is6(), c.bits == 128);
    // The canonical text parses back to the same value.
    Result<IPAddr> again = IPAddr::Parse(a->String());
    ASSERT_TRUE(again.has_value()) << again.error().text();
    // Compares kind, bytes and zone, so a loss that the printed text hides would still show.
    EXPECT_EQ(*again, *a);
  }
}

// Each row reaches one particular check of the parsers, and the full message shows that this check
// fired and not a neighbouring one.
TEST(IPAddrTest, RejectsMalformedWithReason) {
  struct Case {
    const char* in;
    // The complete text, with the place in quotes for the errors that report one.
    const char* want;
  };
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.00", "ParseAddr(\"1.2.3.00\"): IPv4 field has octet with leading zero"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {".1.2.3", "ParseAddr(\".1.2.3\"): IPv4 field must have at least one digit (at \".1.2.3\")"},
      {"1.2.3.", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit (at \".\")"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"1.2.3.4:80", "ParseAddr(\"1.2.3.4:80\"): unexpected character (at \":80\")"},
      {" 1.2.3.4", "ParseAddr(\" 1.2.3.4\"): unexpected character (at \" 1.2.3.4\")"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9",
       "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address "
       "(at \"9\")"},
      {"1:2:3:4:5:6:7:8::",
       "ParseAddr(\"1:2:3:4:5:6:7:8::\"): the :: must expand to at least "
       "one field of zeros"},
      {"1:2:3:4::5:6:7:8",
       "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one "
       "field of zeros"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::", "ParseAddr(\"12345::\"): each group must have 4 or less digits (at \"12345::\")"},
      {":1",
       "ParseAddr(\":1\"): each colon-separated field must have at least one digit "
       "(at \":1\")"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:3:4:5:6:7:g",
       "ParseAddr(\"1:2:3:4:5:6:7:g\"): each colon-separated field must have "
       "at least one digit (at \"g\")"},
      {"::1 ", "ParseAddr(\"::1 \"): unexpected character, want colon (at \" \")"},
      {"1:2:3:4:1.2.3.4",
       "ParseAddr(\"1:2:3:4:1.2.3.4\"): embedded IPv4 address must replace the "
       "final 2 fields of the address (at \"1.2.3.4\")"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7::1.2.3.4\"): too many hex fields to "
       "fit an embedded IPv4 at the end of the address (at \"1.2.3.4\")"},
      {"::ffff:1.2.3", "ParseAddr(\"::ffff:1.2.3\"): IPv4 address too short"},
      {"::ffff:1.2.03.4", "ParseAddr(\"::ffff:1.2.03.4\"): IPv4 field has octet with leading zero"},
      {"[::1]",
       "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit "
       "(at \"[::1]\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<IPAddr> a = IPAddr::Parse(c.in);
    // If the text parses after all, the failure shows what it was read as.
    ASSERT_FALSE(a.has_value()) << a->String();
    EXPECT_EQ(a.error().text(), c.want);
  }
}

// Covers what parsing does not reach: the default value, building from bytes, and moving between
// the IPv4 and mapped forms.
TEST(IPAddrTest, ZeroValueAndConstructors) {
  IPAddr zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), "invalid IP");
  // The bytes are all zero as in "::", but without a kind the value is not an address.
  EXPECT_FALSE(zero.IsUnspecified());
  EXPECT_FALSE(zero.IsGlobalUnicast());
  EXPECT_EQ(zero, IPAddr());

  IPAddr v4 = IPAddr::V4({192, 0, 2, 1});
  EXPECT_EQ(v4.String(), "192.0.2.1");
  EXPECT_EQ((v4.As4()), (std::array<uint8_t, 4>{192, 0, 2, 1}));
  // Used twice: as the 16-byte form of the IPv4 address and as the bytes of a real IPv6 address.
  std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(v4.As16(), mapped);
  // IPv4 has no zones, so the call gives back an equal value and the name is dropped.
  EXPECT_EQ(v4.WithZone("eth0"), v4);
  EXPECT_EQ(v4.WithZone("eth0").zone(), "");

  // Same bytes as v4 with the other kind, so the next checks depend on bits_ alone.
  IPAddr v6 = IPAddr::V6(mapped);
  EXPECT_TRUE(v6.Is6());
  EXPECT_TRUE(v6.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_NE(v6, v4);  // a mapped address stays IPv6 until unmapped
  EXPECT_EQ(v6.Unmap(), v4);
  EXPECT_EQ(v6.WithZone("en0").Unmap(), v4);  // the zone goes with the mapping
  // Unmap() on plain IPv4, and below on an IPv6 address that is not mapped, changes nothing.
  EXPECT_EQ(v4.Unmap(), v4);
  IPAddr plain6 = *IPAddr::Parse("2001:db8::1");
  EXPECT_EQ(plain6.Unmap(), plain6);

  IPAddr zoned = plain6.WithZone("eth0");
  EXPECT_EQ(zoned.zone(), "eth0");
  EXPECT_EQ(zoned.String(), "2001:db8::1%eth0");
  // The zone is part of the value: equal bytes with different zones are different addresses.
  EXPECT_NE(zoned, plain6);
  // An empty zone is the same as none, so removing it restores the first value.
  EXPECT_EQ(zoned.WithZone(""), plain6);
  EXPECT_EQ(IPAddr::V6(plain6.As16(), "eth0"), zoned);
}

// Pins the edges of each range with an address just inside and, for several, one just outside.
TEST(IPAddrTest, Classification) {
  struct Case {
    const char* in;
    // The order of the flags in the rows below. At most one is true in a row, as the ranges do not
    // overlap.
    bool unspecified, loopback, priv, link_local, multicast, global;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false},
      {"::", true, false, false, false, false, false},
      {"::%eth0", false, false, false, false, false, true},
      {"127.0.0.1", false, true, false, false, false, false},
      {"127.255.0.9", false, true, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, false},
      {"10.1.2.3", false, false, true, false, false, false},
      {"172.16.0.1", false, false, true, false, false, false},
      {"172.31.255.255", false, false, true, false, false, false},
      {"172.32.0.1", false, false, false, false, false, true},
      {"172.15.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, false, true, false, false, false},
      {"192.169.1.1", false, false, false, false, false, true},
      {"::ffff:10.0.0.1", false, false, true, false, false, false},
      {"fc00::1", false, false, true, false, false, false},
      {"fd12::1", false, false, true, false, false, false},
      {"fe00::1", false, false, false, false, false, true},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"224.0.0.1", false, false, false, false, true, false},
      {"239.255.255.250", false, false, false, false, true, false},
      {"ff02::1", false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
      {"::ffff:8.8.8.8", false, false, false, false, false, true},
      {"::ffff:0.0.0.0", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The inputs are valid literals, so the result is dereferenced without a check.
    IPAddr a = *IPAddr::Parse(c.in);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
}

// The list is the expected order itself, so a new entry must go in at its sorted place.
TEST(IPAddrTest, OrderingAndHash) {
  // Sorted order: invalid, IPv4 by bytes, IPv6 by bytes, then zone.
  const std::vector<IPAddr> sorted = {
      IPAddr(),
      *IPAddr::Parse("0.0.0.0"),
      *IPAddr::Parse("1.2.3.4"),
      *IPAddr::Parse("1.2.3.5"),
      *IPAddr::Parse("255.255.255.255"),
      *IPAddr::Parse("::"),
      *IPAddr::Parse("::1"),
      *IPAddr::Parse("::ffff:1.2.3.4"),
      *IPAddr::Parse("fe80::1"),
      *IPAddr::Parse("fe80::1%a"),
      *IPAddr::Parse("fe80::1%b"),
      *IPAddr::Parse("ff02::1"),
  };
  // Twelve values give 144 ordered pairs, including each value with itself, so both directions of
  // < and == are covered.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
  std::unordered_set<IPAddr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  // Upper-case hex gives the same bytes, so the lookup finds the entry. The zone is compared as
  // written.
  EXPECT_TRUE(set.contains(*IPAddr::Parse("FE80::1%a")));
  // The second text writes one zero group out and shortens the rest; both give the same 16 bytes
  // and so must hash alike.
  EXPECT_EQ(std::hash<IPAddr>{}(*IPAddr::Parse("2001:db8::1")),
            std::hash<IPAddr>{}(*IPAddr::Parse("2001:DB8:0::1")));
}

// The address part is checked against IPAddr::Parse, so these rows need only cover the port, the
// brackets and their place.
TEST(AddrPortTest, ParsesAndPrints) {
  struct Case {
    const char* in;
    const char* addr;
    uint16_t port;
    // Differs from the input where the port has leading zeros or the address is not in canonical
    // form.
    const char* want;
  };
  // Ports 0 and 65535 are the ends of the range. The mapped address needs brackets because it
  // counts as IPv6.
  const Case cases[] = {
      {"1.2.3.4:7000", "1.2.3.4", 7000, "1.2.3.4:7000"},
      {"1.2.3.4:0", "1.2.3.4", 0, "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4", 65535, "1.2.3.4:65535"},
      {"1.2.3.4:007", "1.2.3.4", 7, "1.2.3.4:7"},
      {"[2001:db8::1]:7000", "2001:db8::1", 7000, "[2001:db8::1]:7000"},
      {"[2001:DB8:0::1]:7000", "2001:db8::1", 7000, "[2001:db8::1]:7000"},
      {"[fe80::1%eth0]:7000", "fe80::1%eth0", 7000, "[fe80::1%eth0]:7000"},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", 80, "[::ffff:1.2.3.4]:80"},
      {"[::]:1", "::", 1, "[::]:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<AddrPort> ap = AddrPort::Parse(c.in);
    ASSERT_TRUE(ap.has_value()) << ap.error().text();
    EXPECT_EQ(ap->addr(), *IPAddr::Parse(c.addr));
    EXPECT_EQ(ap->port(), c.port);
    EXPECT_TRUE(ap->IsValid());
    EXPECT_EQ(ap->String(), c.want);
    // Printing puts the brackets back, without which an IPv6 endpoint could not be parsed again.
    EXPECT_EQ(*AddrPort::Parse(ap->String()), *ap);
  }
  // The default endpoint has an invalid address, and that alone makes it invalid, whatever its
  // port.
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().IsValid());
}

// The rows follow the order of the checks: split, empty parts, brackets, port, address, then
// brackets against the kind of address.
TEST(AddrPortTest, RejectsMalformed) {
  struct Case {
    const char* in;
    // The part after the quoted input. Where the address itself is bad, it holds the whole message
    // of IPAddr::Parse.
    const char* reason;
  };
  // The port is read before the address, so with both wrong the port would be named. The
  // twenty-digit port shows that the range check stops before the number can wrap. "[]:7000"
  // passes the bracket check and leaves an empty address.
  const Case cases[] = {
      {"", "not an ip:port"},
      {"1.2.3.4", "not an ip:port"},
      {":7000", "no IP"},
      {"1.2.3.4:", "no port"},
      {"example.com:7000", "ParseAddr(\"example.com\"): unexpected character (at \"example.com\")"},
      {"localhost:7000", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"1.2.3.4:65536", "invalid port \"65536\""},
      {"1.2.3.4:99999999999999999999", "invalid port \"99999999999999999999\""},
      {"1.2.3.4:-1", "invalid port \"-1\""},
      {"1.2.3.4:+1", "invalid port \"+1\""},
      {"1.2.3.4: 1", "invalid port \" 1\""},
      {"1.2.3.4:http", "invalid port \"http\""},
      {"2001:db8::1:7000", "IPv6 addresses must be surrounded by square brackets"},
      {"[1.2.3.4]:7000", "square brackets can only be used with IPv6 addresses"},
      {"[2001:db8::1:7000", "missing ]"},
      {"[]:7000", "ParseAddr(\"\"): unable to parse IP"},
      {"[:7000", "missing ]"},
      {"[fe80::1%]:7000", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"[2001:db8::1]7000", "missing ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<AddrPort> ap = AddrPort::Parse(c.in);
    ASSERT_FALSE(ap.has_value()) << ap->String();
    // The outer message quotes the full endpoint, while a nested one quotes just the address
    // without brackets.
    EXPECT_EQ(ap.error().text(), StrCat("invalid AddrPort ", Quote(c.in), ": ", c.reason));
  }
}

TEST(AddrPortTest, OrderingAndHash) {
  const std::vector<AddrPort> sorted = {
      AddrPort(),
      *AddrPort::Parse("1.2.3.4:1"),
      *AddrPort::Parse("1.2.3.4:7000"),
      *AddrPort::Parse("1.2.3.5:1"),
      *AddrPort::Parse("[::1]:1"),
      *AddrPort::Parse("[fe80::1]:9"),
      *AddrPort::Parse("[fe80::1%eth0]:1"),
  };
  // Seven values, 49 pairs, with the diagonal testing that equal values are not less.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
  std::unordered_set<AddrPort> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  // Upper-case hex and the port "01" are other spellings of the last entry and must find it.
  EXPECT_TRUE(set.contains(*AddrPort::Parse("[FE80::1%eth0]:01")));
}

// Every prefix of a valid literal either fails cleanly or parses to something that prints and
// parses back to itself; no input crashes the parser.
TEST(IPAddrTest, TruncationsAndCorruptionsNeverCrash) {
  // One of each form: IPv4, shortened IPv6, mapped with a zone, and a bracketed endpoint at the
  // highest port.
  const std::string inputs[] = {"192.168.100.200", "2001:db8:85a3::8a2e:370:7334",
                                "::ffff:10.20.30.40%vlan.7", "[fe80::1%eth0]:65535"};
  // The characters the parsers branch on, plus digits, a letter just past hex, a NUL and a byte
  // outside ASCII. The NUL stays in the text because std::string carries its length.
  const char subs[] = {'0', '9', 'f', 'g', ':', '.', '%', '[', ']', '\0', '\xff'};
  for (const std::string& in : inputs) {
    std::vector<std::string> variants;
    // The bound is inclusive, so both the empty string and the untouched literal are tried.
    for (size_t n = 0; n <= in.size(); ++n) variants.push_back(in.substr(0, n));
    for (size_t i = 0; i < in.size(); ++i) {
      for (char s : subs) {
        std::string v = in;
        // Replaces one character at a time and keeps the length. The 15 characters of the first
        // input give 165 such variants, plus 16 prefixes.
        v[i] = s;
        variants.push_back(v);
      }
    }
    for (const std::string& v : variants) {
      // Quoted, since a variant may hold bytes that do not print.
      SCOPED_TRACE(Quote(v));
      // A rejected variant is a fine result; the round trip applies to those that parse.
      if (Result<IPAddr> a = IPAddr::Parse(v)) {
        EXPECT_EQ(*IPAddr::Parse(a->String()), *a);
      }
      // Each variant goes to both parsers, as a changed character can turn a plain address into an
      // endpoint.
      if (Result<AddrPort> ap = AddrPort::Parse(v)) {
        EXPECT_EQ(*AddrPort::Parse(ap->String()), *ap);
      }
    }
  }
}

}  // namespace
}  // namespace veln::base
