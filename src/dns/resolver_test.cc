/*
 * Checks the resolver from datagram to datagram: queries are encoded by a small encoder of the
 * test's own, answered by respond(), and the replies decoded with ldns into plain strings that can
 * be compared. Most tests go through one helper that builds a fresh resolver per query, so no
 * state passes between cases. Tests that need the raw bytes, a missing reply or a table change
 * hold their own resolver. Further tests cover size limits, corrupted input, table swaps during
 * answering, and the two name helpers called directly.
 */
#include "dns/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "dns/ldns_include.h"
#include "testing/hexbytes.h"

namespace veln::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::veln::testing::Hex;
using ::veln::testing::ToHex;

// Wire values spelled out as numbers, so a query's bytes do not depend on the constants of the
// library the resolver itself uses.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kTypeANY = 255;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassCH = 3;

// Expected records are compared as text, so both addresses must be spelled just as ldns prints
// them: lower case, with the shortest zero run form. Neighbouring digits of the first differ, so a
// swapped or reversed nibble gives another address.
constexpr const char* kAlphaAddr = "fd12:3456:789a:bcde:f012:3456:789a:bcde";
constexpr const char* kBravoAddr = "fd00::b";

// A bad literal is recorded as a test failure, and the default address is returned so that the
// caller still gets a value.
base::IPAddr Addr(const char* text) {
  base::Result<base::IPAddr> a = base::IPAddr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(base::IPAddr());
}

NodeTable TestNodes() {
  NodeTable t;
  // The order of the services matters: "web" over tcp is listed twice, and SRV must pick port 80,
  // the first match, not 8080. The udp entry lets a test tell matching by name and protocol from
  // matching by name alone.
  t["alpha"] =
      Node{Addr(kAlphaAddr),
           {{"ssh", "tcp", 22}, {"web", "tcp", 80}, {"web", "tcp", 8080}, {"dns", "udp", 53}}};
  // A node without services, so that an SRV query can reach a known node and still find nothing.
  t["bravo"] = Node{Addr(kBravoAddr), {}};
  return t;
}

// Labels of a plain dotted name ("alpha.veln" -> {"alpha", "veln"}); "" is the root.
std::vector<std::string> Name(std::string_view dotted) {
  std::vector<std::string> labels;
  while (!dotted.empty()) {
    // For "alpha.veln" the first round finds the dot at 5 and leaves "veln"; the second finds none
    // and takes the rest whole. The npos case needs its own branch: npos + 1 wraps to 0, so substr
    // would return the same text again and the loop would not end.
    size_t dot = dotted.find('.');
    labels.emplace_back(dotted.substr(0, dot));
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return labels;
}

// Holding labels rather than dotted text lets a test send what dotted text cannot express, such as
// the single label "x.veln".
struct Question {
  std::vector<std::string> labels;  // raw label bytes, no escapes
  uint16_t type = kTypeAAAA;
  uint16_t qclass = kClassIN;
};

// An independent query encoder (names never compressed): id, flags, questions.
std::vector<uint8_t> Query(const std::vector<Question>& questions, uint16_t id = 0x1234,
                           uint16_t flags = 0x0100 /* RD */) {
  std::vector<uint8_t> out;
  base::ByteWriter w(out);
  // The header is six 16-bit fields, 12 bytes in all: id, flags, then the counts of questions,
  // answers, authority and additional records. The first name therefore starts at offset 12.
  w.U16(id);
  w.U16(flags);
  w.U16(static_cast<uint16_t>(questions.size()));
  w.U16(0);
  w.U16(0);
  w.U16(0);
  for (const Question& q : questions) {
    for (const std::string& l : q.labels) {
      // No limit is checked here, so tests can build names that break the rules. A 64-byte label
      // gets the length byte 0x40, which is not a valid plain label length. An empty label would
      // write a zero byte and end the name early.
      w.U8(static_cast<uint8_t>(l.size()));
      w.Bytes(std::span(reinterpret_cast<const uint8_t*>(l.data()), l.size()));
    }
    w.U8(0);
    w.U16(q.type);
    w.U16(q.qclass);
  }
  return out;
}

// One question of class IN, with Query's default id and the RD flag set.
std::vector<uint8_t> Query1(std::string_view name, uint16_t type) {
  return Query({{Name(name), type}});
}

// A reply as ldns decodes it, with records in their text form.
struct Reply {
  uint16_t id = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
  int opcode = -1;
  int rcode = -1;
  std::vector<std::string> questions;  // "owner type"
  std::vector<std::string> answers;    // "owner ttl class type rdata"
  size_t authority = 0;
  std::vector<std::string> additional;
};

// ldns returns a malloc'ed string that the caller must free. A null result becomes a visible
// placeholder, because building a std::string from null is undefined.
std::string Text(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s == nullptr ? "<null>" : s;
  free(s);
  return out;
}

// ldns separates the fields with tabs and ends the line with a newline. Both are normalised, so
// that "alpha.veln.", "60", "IN" and the rest are joined by single spaces and expectations can be
// written as one plain string.
std::string RecordText(const ldns_rr* rr) {
  char* s = ldns_rr2str(rr);
  std::string out = s == nullptr ? "<null>" : s;
  free(s);
  for (char& c : out) {
    if (c == '\t') c = ' ';
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Records(const ldns_rr_list* list) {
  std::vector<std::string> out;
  for (size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
    out.push_back(RecordText(ldns_rr_list_rr(list, i)));
  }
  return out;
}

// Everything is copied out of the packet into strings and numbers before it is freed, so the Reply
// can outlive it. When decoding fails there is no packet to free.
std::optional<Reply> Decode(const std::vector<uint8_t>& wire) {
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK) return std::nullopt;
  Reply r;
  r.id = ldns_pkt_id(p);
  r.qr = ldns_pkt_qr(p);
  r.aa = ldns_pkt_aa(p);
  r.tc = ldns_pkt_tc(p);
  r.rd = ldns_pkt_rd(p);
  r.ra = ldns_pkt_ra(p);
  r.ad = ldns_pkt_ad(p);
  r.cd = ldns_pkt_cd(p);
  r.opcode = ldns_pkt_get_opcode(p);
  r.rcode = ldns_pkt_get_rcode(p);
  const ldns_rr_list* q = ldns_pkt_question(p);
  for (size_t i = 0; i < ldns_rr_list_rr_count(q); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(q, i);
    char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
    // A question has neither a time to live nor data, so it is rendered from its owner and type
    // alone instead of through RecordText.
    r.questions.push_back(Text(ldns_rr_owner(rr)) + " " + type);
    free(type);
  }
  r.answers = Records(ldns_pkt_answer(p));
  r.authority = ldns_rr_list_rr_count(ldns_pkt_authority(p));
  r.additional = Records(ldns_pkt_additional(p));
  ldns_pkt_free(p);
  return r;
}

// Answers the query with the test table and decodes the reply; fails the test if there is none.
Reply Ask(const std::vector<uint8_t>& query, const NodeTable& nodes = TestNodes()) {
  // The resolver takes its table by value, so the caller's nodes stay as they were and can be used
  // for another query.
  Resolver res(nodes);
  std::optional<std::vector<uint8_t>> wire = res.respond(query);
  if (!wire) {
    ADD_FAILURE() << "no reply to " << ToHex(query);
    // An empty Reply lets the caller's checks run on and fail normally, where reading the missing
    // value would be undefined.
    return {};
  }
  std::optional<Reply> r = Decode(*wire);
  if (!r) {
    ADD_FAILURE() << "reply does not decode: " << ToHex(*wire);
    return {};
  }
  return *r;
}

// The leading space lets an owner name with its final dot be put in front. The 60 is kTTLSeconds
// written out, here and in the SRV and PTR expectations, so a change of that constant must be made
// in these strings too.
const std::string kAlphaAAAA = std::string(" 60 IN AAAA ") + kAlphaAddr;

// The reverse name of an address written as 32 hex digits: the digits last one first, each a
// label, then ip6.arpa.
std::string Reverse(std::string_view hex32) {
  // The digits "fd...0b" become "b.0. ... .d.f.ip6.arpa". Length and case are not checked or
  // changed: 31 digits give a name of 33 labels, which the resolver must reject, and capitals stay
  // capitals.
  std::string out;
  for (auto it = hex32.rbegin(); it != hex32.rend(); ++it) {
    out.push_back(*it);
    out.push_back('.');
  }
  return out + "ip6.arpa";
}
// The digits are those of kAlphaAddr without the colons; the two must be changed together.
const std::string kAlphaReverse = Reverse("fd123456789abcdef0123456789abcde");

// Each row follows one path through respond(), which tests the reverse zone first, then the
// domain, then the node. Code 5 means the name is outside both zones, 3 means it is inside but
// names no node, and 0 with no records means the node exists but has no data of that type.
TEST(ResolverTest, AnswersByRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> query;
    int rcode;
    std::vector<std::string> answers;
    std::vector<std::string> additional;
  };
  // Two rows worth tracing: "_ssh._tcp.veln" has "_tcp" right before the domain, so that is looked
  // up as the node and gives 3. The single label "x.veln" is not equal to "veln", so it is outside
  // the domain and gives 5.
  const Case cases[] = {
      {"AAAA of a node", Query1("alpha.veln", kTypeAAAA), 0, {"alpha.veln." + kAlphaAAAA}, {}},
      {"AAAA keeps the case of the question",
       Query1("Alpha.VELN", kTypeAAAA),
       0,
       {"Alpha.VELN." + kAlphaAAAA},
       {}},
      {"AAAA below a node names that node",
       Query1("host.alpha.veln", kTypeAAAA),
       0,
       {"host.alpha.veln." + kAlphaAAAA},
       {}},
      {"class is not looked at",
       Query({{Name("alpha.veln"), kTypeAAAA, kClassCH}}),
       0,
       {"alpha.veln." + kAlphaAAAA},
       {}},
      {"A of a known node has no records", Query1("alpha.veln", kTypeA), 0, {}, {}},
      {"TXT of a known node has no records", Query1("alpha.veln", kTypeTXT), 0, {}, {}},
      {"ANY of a known node has no records", Query1("alpha.veln", kTypeANY), 0, {}, {}},
      {"bare domain is a name error", Query1("veln", kTypeAAAA), 3, {}, {}},
      {"bare domain in capitals is a name error", Query1("VELN", kTypeSRV), 3, {}, {}},
      {"unknown node is a name error", Query1("charlie.veln", kTypeAAAA), 3, {}, {}},
      {"unknown node under a known label", Query1("alpha.charlie.veln", kTypeAAAA), 3, {}, {}},
      {"name outside the domain is refused", Query1("example.com", kTypeAAAA), 5, {}, {}},
      {"domain as a label prefix is outside", Query1("alpha.xveln", kTypeAAAA), 5, {}, {}},
      {"domain not last is outside", Query1("alpha.veln.com", kTypeAAAA), 5, {}, {}},
      {"root is outside", Query({{{}, kTypeAAAA}}), 5, {}, {}},
      {"label holding a dot is one label outside the domain",
       Query({{{"x.veln"}, kTypeAAAA}}),
       5,
       {},
       {}},
      {"label holding a dot does not name the node after the dot",
       Query({{{"x.alpha", "veln"}, kTypeAAAA}}),
       3,
       {},
       {}},
      {"SRV of a declared service",
       Query1("_ssh._tcp.alpha.veln", kTypeSRV),
       0,
       {"_ssh._tcp.alpha.veln. 60 IN SRV 0 0 22 alpha.veln."},
       {"alpha.veln." + kAlphaAAAA}},
      {"SRV keeps the question's case and lower-cases the target",
       Query1("_SSH._Tcp.ALPHA.Veln", kTypeSRV),
       0,
       {"_SSH._Tcp.ALPHA.Veln. 60 IN SRV 0 0 22 alpha.veln."},
       {"alpha.veln." + kAlphaAAAA}},
      {"SRV takes the first matching service",
       Query1("_web._tcp.alpha.veln", kTypeSRV),
       0,
       {"_web._tcp.alpha.veln. 60 IN SRV 0 0 80 alpha.veln."},
       {"alpha.veln." + kAlphaAAAA}},
      {"SRV matches the protocol too",
       Query1("_dns._udp.alpha.veln", kTypeSRV),
       0,
       {"_dns._udp.alpha.veln. 60 IN SRV 0 0 53 alpha.veln."},
       {"alpha.veln." + kAlphaAAAA}},
      {"SRV below the node label targets the node",
       Query1("_ssh._tcp.box.alpha.veln", kTypeSRV),
       0,
       {"_ssh._tcp.box.alpha.veln. 60 IN SRV 0 0 22 alpha.veln."},
       {"alpha.veln." + kAlphaAAAA}},
      {"SRV with the wrong protocol has no records",
       Query1("_ssh._udp.alpha.veln", kTypeSRV),
       0,
       {},
       {}},
      {"SRV of an undeclared service has no records",
       Query1("_ftp._tcp.alpha.veln", kTypeSRV),
       0,
       {},
       {}},
      {"SRV with only three labels has no records", Query1("_ssh.alpha.veln", kTypeSRV), 0, {}, {}},
      {"SRV without the first underscore has no records",
       Query1("ssh._tcp.alpha.veln", kTypeSRV),
       0,
       {},
       {}},
      {"SRV without the second underscore has no records",
       Query1("_ssh.tcp.alpha.veln", kTypeSRV),
       0,
       {},
       {}},
      {"SRV of a node without services has no records",
       Query1("_ssh._tcp.bravo.veln", kTypeSRV),
       0,
       {},
       {}},
      {"SRV directly under the domain names an unknown node",
       Query1("_ssh._tcp.veln", kTypeSRV),
       3,
       {},
       {}},
      {"PTR of a member's overlay address names the member",
       Query1(kAlphaReverse, kTypePTR),
       0,
       {kAlphaReverse + ". 60 IN PTR alpha.veln."},
       {}},
      {"PTR of a short overlay address",
       Query1(Reverse("fd00000000000000000000000000000b"), kTypePTR),
       0,
       {Reverse("fd00000000000000000000000000000b") + ". 60 IN PTR bravo.veln."},
       {}},
      {"PTR in capitals keeps the question's case",
       Query1(Reverse("FD123456789ABCDEF0123456789ABCDE"), kTypePTR),
       0,
       {Reverse("FD123456789ABCDEF0123456789ABCDE") + ". 60 IN PTR alpha.veln."},
       {}},
      {"AAAA of a member's reverse name has no records", Query1(kAlphaReverse, kTypeAAAA), 0, {},
       {}},
      {"PTR of another overlay address is a name error",
       Query1(Reverse("fd00000000000000000000000000000c"), kTypePTR),
       3,
       {},
       {}},
      {"PTR with a nibble missing is a name error",
       Query1(Reverse("fd123456789abcdef0123456789abcd"), kTypePTR),
       3,
       {},
       {}},
      {"PTR with a label of two digits is a name error",
       Query1("de.c.b.a.9.8.7.6.5.4.3.2.1.0.f.e.d.c.b.a.9.8.7.6.5.4.3.2.1.d.f.ip6.arpa", kTypePTR),
       3,
       {},
       {}},
      {"PTR with a label that is no hex digit is a name error",
       Query1("g.d.c.b.a.9.8.7.6.5.4.3.2.1.0.f.e.d.c.b.a.9.8.7.6.5.4.3.2.1.d.f.ip6.arpa", kTypePTR),
       3,
       {},
       {}},
      {"PTR of the reverse zone itself is a name error", Query1("d.f.ip6.arpa", kTypePTR), 3, {},
       {}},
      {"PTR outside the overlay's reverse zone is refused",
       Query1(Reverse("20010db8000000000000000000000001"), kTypePTR),
       5,
       {},
       {}},
      {"IPv4 reverse names are refused", Query1("1.0.0.10.in-addr.arpa", kTypePTR), 5, {}, {}},
      {"AAAA of a service name answers for the node",
       Query1("_ssh._tcp.alpha.veln", kTypeAAAA),
       0,
       {"_ssh._tcp.alpha.veln." + kAlphaAAAA},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Ask(c.query);
    EXPECT_EQ(r.rcode, c.rcode);
    EXPECT_EQ(r.answers, c.answers);
    // The reply carries no authority records, not even with a name error, since pack() fills just
    // the question, answer and additional sections.
    EXPECT_EQ(r.authority, 0u);
    EXPECT_EQ(r.additional, c.additional);
    EXPECT_EQ(r.questions.size(), 1u);  // echoed
  }
}

// The flags add up to 0x1330, where 0x1000 is opcode 2 shifted left by 11 bits. The reply header
// is built from scratch and takes nothing but the id from the query, so none of these bits may
// come back.
TEST(ResolverTest, HeaderKeepsIdAndSetsOnlyResponseAndAuthority) {
  // Query with every flag a client may set: RD, TC, AD, CD, and opcode 2 (status).
  const uint16_t flags = 0x1000 | 0x0200 | 0x0100 | 0x0020 | 0x0010;
  struct Case {
    const char* name;
    std::vector<Question> questions;
  };
  // One row for each kind of outcome, since respond() calls pack() from a separate place for each;
  // the empty list of questions leads to the format error.
  const Case cases[] = {
      {"answered", {{Name("alpha.veln"), kTypeAAAA}}},
      {"refused", {{Name("example.com"), kTypeAAAA}}},
      {"name error", {{Name("nope.veln"), kTypeAAAA}}},
      {"no question", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Ask(Query(c.questions, 0xbeef, flags));
    EXPECT_EQ(r.id, 0xbeef);
    EXPECT_TRUE(r.qr);
    EXPECT_TRUE(r.aa);
    // The query asked with opcode 2, but the resolver does not look at it and replies with 0.
    EXPECT_EQ(r.opcode, 0);
    EXPECT_FALSE(r.tc);
    EXPECT_FALSE(r.rd);
    EXPECT_FALSE(r.ra);
    EXPECT_FALSE(r.ad);
    EXPECT_FALSE(r.cd);
  }
}

// A bare 12-byte header is a valid message to ldns, so it gets a reply rather than silence. There
// is no question to echo, and pack() is given a null list.
TEST(ResolverTest, QueryWithoutQuestionIsFormatError) {
  Reply r = Ask(Query({}, 0x0102));
  EXPECT_EQ(r.id, 0x0102);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_THAT(r.questions, IsEmpty());
  EXPECT_THAT(r.answers, IsEmpty());
  EXPECT_THAT(r.additional, IsEmpty());
}

TEST(ResolverTest, AnswersFirstQuestionAndEchoesAll) {
  Reply r = Ask(Query({{Name("Alpha.VELN"), kTypeAAAA},
                       {Name("bravo.veln"), kTypeAAAA},
                       {Name("ALPHA.veln"), kTypeA}}));
  EXPECT_EQ(r.rcode, 0);
  // The third question repeats the first name in another case and with another type, so a merged,
  // reordered or respelled echo would show.
  EXPECT_THAT(r.questions, ElementsAre("Alpha.VELN. AAAA", "bravo.veln. AAAA", "ALPHA.veln. A"));
  EXPECT_THAT(r.answers, ElementsAre("Alpha.VELN." + kAlphaAAAA));

  // The first question decides the response code as well.
  r = Ask(Query({{Name("example.com"), kTypeAAAA}, {Name("alpha.veln"), kTypeAAAA}}));
  EXPECT_EQ(r.rcode, 5);
  // The second question could have been answered on its own, yet it is merely echoed.
  EXPECT_THAT(r.questions, ElementsAre("example.com. AAAA", "alpha.veln. AAAA"));
  EXPECT_THAT(r.answers, IsEmpty());

  r = Ask(Query({{Name("nope.veln"), kTypeAAAA}, {Name("alpha.veln"), kTypeAAAA}}));
  EXPECT_EQ(r.rcode, 3);
  EXPECT_THAT(r.answers, IsEmpty());
}

// Compares raw bytes, which shows what decoding hides: whether names are compressed, and how each
// one is spelled on the wire.
TEST(ResolverTest, SRVReplyBytes) {
  // Query: id 0xbeef, RD, one question _ssh._tcp.Alpha.veln SRV IN.
  const std::vector<uint8_t> query =
      Hex("beef 0100 0001 0000 0000 0000"
          "045f737368 045f746370 05416c706861 0476656c6e 00 0021 0001");
  // The data length 0x0012 is 6 bytes of priority, weight and port plus 12 for the target (6 + 5 +
  // 1). In all the reply has 126 bytes: header 12, question 26, answer 50, additional 38.
  const std::vector<uint8_t> want = Hex(
      // header: id, QR|AA, rcode 0; 1 question, 1 answer, 0 authority, 1 additional
      "beef 8400 0001 0001 0000 0001"
      // question, echoed with its case
      "045f737368 045f746370 05416c706861 0476656c6e 00 0021 0001"
      // answer: the question's name, uncompressed; SRV IN TTL 60; 18 bytes of data:
      // priority 0, weight 0, port 22, target alpha.veln. in lower case, uncompressed
      "045f737368 045f746370 05416c706861 0476656c6e 00 0021 0001 0000003c 0012"
      "0000 0000 0016 05616c706861 0476656c6e 00"
      // additional: alpha.veln. AAAA IN TTL 60, 16 bytes of address. Not a pointer to the
      // question's "Alpha.veln", whose case differs.
      "05616c706861 0476656c6e 00 001c 0001 0000003c 0010"
      "fd123456789abcdef0123456789abcde");
  Resolver res(TestNodes());
  std::optional<std::vector<uint8_t>> got = res.respond(query);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ToHex(*got), ToHex(want));
}

TEST(ResolverTest, UndecodableQueriesGetNoReply) {
  Resolver res(TestNodes());
  const std::vector<uint8_t> good = Query1("_ssh._tcp.alpha.veln", kTypeSRV);
  // The whole query must be answered first; otherwise the missing replies below would prove
  // nothing about truncation.
  ASSERT_TRUE(res.respond(good).has_value());
  // Every truncation of a good query.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // Length 0 is stopped by the check for an empty query. From 1 to 11 the header is incomplete,
    // and from 12 to 37 it announces a question that is cut short.
    EXPECT_FALSE(res.respond(std::span(good.data(), n)).has_value());
  }

  std::string long_label(64, 'a');
  struct Case {
    const char* name;
    std::vector<uint8_t> query;
  };
  // Each row breaks one rule. The long name takes 64 + 64 + 64 + 58 + 5 + 1 = 256 bytes, one over
  // the limit. Pointer c00c leads to offset 12, where that very name begins; c0ff leads to offset
  // 255 in an 18-byte message. The byte 0x81 has the top bits 10, which mark neither a label nor a
  // pointer.
  const Case cases[] = {
      {"question count larger than the questions",
       Hex("0001 0000 0002 0000 0000 0000 05616c706861 0476656c6e 00 001c 0001")},
      {"label of 64 bytes", Query({{{long_label, "veln"}, kTypeAAAA}})},
      {"name of 256 bytes", Query({{{std::string(63, 'a'), std::string(63, 'b'),
                                     std::string(63, 'c'), std::string(57, 'd'), "veln"},
                                    kTypeAAAA}})},
      {"compression pointer to itself", Hex("0001 0000 0001 0000 0000 0000 c00c 001c 0001")},
      {"compression pointer past the end", Hex("0001 0000 0001 0000 0000 0000 c0ff 001c 0001")},
      {"reserved label type", Hex("0001 0000 0001 0000 0000 0000 8161 00 001c 0001")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(res.respond(c.query).has_value());
  }
}

TEST(ResolverTest, LongNamesAtTheLimits) {
  const std::string node63(63, 'n');
  NodeTable nodes = TestNodes();
  // Sharing bravo's address does no harm here, because SRV and AAAA queries find the node by name,
  // not by address.
  nodes[node63] = Node{Addr(kBravoAddr), {{"s", "tcp", 7}}};

  // A name of exactly 255 bytes in wire form, ending in a node label of 63 bytes: the SRV target
  // is that label plus ".veln.".
  const std::vector<std::string> labels = {
      "_s",   "_tcp", std::string(63, 'x'), std::string(63, 'y'), std::string(48, 'z'),
      node63, "veln"};
  // The count starts at 1 for the root byte, and each label adds its length byte: 1 + 3 + 5 + 64 +
  // 64 + 49 + 64 + 5 = 255.
  size_t wire = 1;
  for (const std::string& l : labels) wire += 1 + l.size();
  // Guards the test data itself: after an edit to the labels the name might no longer sit exactly
  // at the limit.
  ASSERT_EQ(wire, 255u);
  Reply r = Ask(Query({{labels, kTypeSRV}}), nodes);
  EXPECT_EQ(r.rcode, 0);
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_THAT(r.answers[0], ::testing::EndsWith(" SRV 0 0 7 " + node63 + ".veln."));
  EXPECT_THAT(r.additional, ElementsAre(node63 + ".veln. 60 IN AAAA " + kBravoAddr));
}

TEST(ResolverTest, RepliesAreNotTruncated) {
  // 40 questions of about 60 bytes each: the reply is far over 512 bytes and keeps them all.
  std::vector<Question> qs;
  for (int i = 0; i < 40; ++i) {
    // Each question takes 67 bytes, so the query has 12 + 40 * 67 = 2692. The first letter wraps
    // after 26, so the last 14 names repeat earlier ones and must still be echoed separately.
    qs.push_back({{std::string(50, static_cast<char>('a' + i % 26)), "alpha", "veln"}, kTypeAAAA});
  }
  Resolver res(TestNodes());
  std::optional<std::vector<uint8_t>> wire = res.respond(Query(qs));
  ASSERT_TRUE(wire.has_value());
  // The reply outgrows the 512 bytes its buffer starts with, so this also covers the growing of
  // that buffer.
  EXPECT_GT(wire->size(), 512u);
  std::optional<Reply> r = Decode(*wire);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->tc);
  EXPECT_EQ(r->questions.size(), 40u);
  EXPECT_EQ(r->answers.size(), 1u);
}

TEST(ResolverTest, CompressedQuestionNamesAreAnswered) {
  // Second question "Alpha" + pointer to the first question's "veln" (offset 12 + 6 = 18).
  const std::vector<uint8_t> query =
      Hex("0007 0000 0002 0000 0000 0000"
          "05616c706861 0476656c6e 00 001c 0001"
          "05416c706861 c012 001c 0001");
  Reply r = Ask(query);
  EXPECT_EQ(r.rcode, 0);
  // The pointer is resolved in the echo, and the second name keeps its own capital "A" while
  // taking "veln" from the first.
  EXPECT_THAT(r.questions, ElementsAre("alpha.veln. AAAA", "Alpha.veln. AAAA"));
  EXPECT_THAT(r.answers, ElementsAre("alpha.veln." + kAlphaAAAA));
}

// Tries 54 positions with 256 values each, 13824 queries. Getting no reply is a valid outcome, but
// a reply that is given must decode and be marked as a response. The id is not compared, because
// the first two bytes are among those changed.
TEST(ResolverTest, SurvivesEverySingleByteCorruption) {
  Resolver res(TestNodes());
  const std::vector<uint8_t> good =
      Query({{Name("_ssh._tcp.Alpha.veln"), kTypeSRV}, {Name("bravo.veln"), kTypeAAAA}}, 0x4242);
  for (size_t i = 0; i < good.size(); ++i) {
    for (int v = 0; v < 256; ++v) {
      std::vector<uint8_t> q = good;
      q[i] = static_cast<uint8_t>(v);
      std::optional<std::vector<uint8_t>> wire = res.respond(q);
      if (!wire) continue;
      std::optional<Reply> r = Decode(*wire);
      ASSERT_TRUE(r.has_value()) << "byte " << i << " = " << v;
      ASSERT_TRUE(r->qr);
      ASSERT_FALSE(r->ra);
    }
  }
}

TEST(ResolverTest, SetNodesReplacesTheTable) {
  Resolver res(TestNodes());
  const std::vector<uint8_t> old_name = Query1("alpha.veln", kTypeAAAA);
  const std::vector<uint8_t> new_name = Query1("alpha2.veln", kTypeAAAA);
  // Both names are asked before the change, so the opposite results afterwards must come from
  // SetNodes.
  ASSERT_EQ(Decode(*res.respond(old_name))->rcode, 0);
  ASSERT_EQ(Decode(*res.respond(new_name))->rcode, 3);

  NodeTable renamed = TestNodes();
  // The copy must come before the erase: afterwards renamed["alpha"] would insert an empty node.
  // Inserting the new key may rehash the table, but unordered_map keeps references to its elements
  // valid.
  renamed["alpha2"] = renamed["alpha"];
  renamed.erase("alpha");
  res.SetNodes(renamed);
  EXPECT_EQ(Decode(*res.respond(old_name))->rcode, 3);
  std::optional<Reply> r = Decode(*res.respond(new_name));
  EXPECT_EQ(r->rcode, 0);
  EXPECT_THAT(r->answers, ElementsAre("alpha2.veln." + kAlphaAAAA));
  // The reverse name follows the rename.
  r = Decode(*res.respond(Query1(kAlphaReverse, kTypePTR)));
  // Forward and reverse lookups use separate tables, so this fails if SetNodes replaces just one
  // of them.
  EXPECT_THAT(r->answers, ElementsAre(kAlphaReverse + ". 60 IN PTR alpha2.veln."));
}

// While one thread swaps between an empty and a full table, each query must still get a reply. It
// sees either the old table or the new one, so the code is 3 or 0, because lookup() copies the
// node out under the read lock.
TEST(ResolverTest, SetNodesWhileAnswering) {
  Resolver res(TestNodes());
  const std::vector<uint8_t> query = Query1("alpha.veln", kTypeAAAA);
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) res.SetNodes(i % 2 == 0 ? NodeTable{} : TestNodes());
  });
  for (int i = 0; i < 200; ++i) {
    std::optional<std::vector<uint8_t>> wire = res.respond(query);
    ASSERT_TRUE(wire.has_value());
    const int rcode = Decode(*wire)->rcode;
    ASSERT_TRUE(rcode == 0 || rcode == 3) << rcode;
  }
  // The writer refers to res, so it must finish before res goes out of scope.
  writer.join();
}

TEST(ResolverTest, NodeLabelAndParseService) {
  EXPECT_EQ(nodeLabel({"veln"}), "");
  EXPECT_EQ(nodeLabel({"alpha", "veln"}), "alpha");
  EXPECT_EQ(nodeLabel({"api", "alpha", "veln"}), "alpha");

  struct Case {
    std::vector<std::string> name;
    bool ok;
    std::string service, proto;
  };
  // Four labels are the least that qualify. A lone "_" is accepted and yields an empty string once
  // the underscore is removed; such a name then simply has to match a declared service like any
  // other.
  const Case cases[] = {
      {{"_ssh", "_tcp", "alpha", "veln"}, true, "ssh", "tcp"},
      {{"_ssh", "_tcp", "x", "alpha", "veln"}, true, "ssh", "tcp"},
      {{"_", "_", "alpha", "veln"}, true, "", ""},
      {{"_ssh", "_tcp", "veln"}, false, "", ""},
      {{"ssh", "_tcp", "alpha", "veln"}, false, "", ""},
      {{"_ssh", "tcp", "alpha", "veln"}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    std::optional<ServiceName> s = parseService(c.name);
    // Stops the test on a mismatch; the parts are compared just for names that parsed.
    ASSERT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_EQ(s->service, c.service);
      EXPECT_EQ(s->proto, c.proto);
    }
  }
}

}  // namespace
}  // namespace veln::dns
