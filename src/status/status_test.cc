/*
 * Checks the JSON encoders and decoders for status, candidate lists, peer details and NAT reports,
 * plus the wording of the NAT verdict. Encoder tests compare against literal text, so member
 * order, omitted members and number formats are all part of what is checked. Round trips then feed
 * encoder output to the matching decoder and compare whole structs. The error tests run tables of
 * malformed input and compare the error text, so rewording a message means changing its row here.
 * The tests share no mutable state; upPeer builds a fresh peer for each one that needs a full
 * sample.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "status/json.h"

namespace veln::status {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The counters run from 1 to 7 in the order they are encoded, so two swapped counters show up in
// the expected text. Changing a value here also means changing the literal in
// KeysInOrderWithEveryMember.
PeerStatus upPeer() {
  PeerStatus p;
  p.name = "beta";
  p.overlay = "fd12:3456::1";
  p.pubkey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  p.state = "up";
  p.session_age = seconds(41);
  p.endpoint = "[2001:db8::1]:7000";
  p.last_recv_age = seconds(2);
  p.path = "direct";
  p.tx_pkts = 1;
  p.tx_bytes = 2;
  p.rx_pkts = 3;
  p.rx_bytes = 4;
  p.tx_drops = 5;
  p.rx_drops = 6;
  p.acl_drops = 7;
  // This is the largest 64-bit unsigned value. A detour through a signed integer or a double on
  // the way out or back would change it, and the comparisons would fail.
  p.tx_clamped = 18446744073709551615ULL;
  p.health = "quiet";
  p.last_handshake_age = seconds(41);
  p.candidates = {"[2001:db8::1]:7000", "198.51.100.9:7000"};
  // Durations are encoded as whole nanoseconds whatever unit they are set in: 1500 microseconds
  // must come out as 1500000.
  p.rtt = std::chrono::microseconds(1500);
  return p;
}

// Zero counters are still written, while an empty mapped endpoint drops its key altogether. The
// peer list stays an empty array and is neither left out nor null.
TEST(StatusJsonTest, EmptySnapshotHasEmptyPeerArrayAndNoMappedEndpoint) {
  EXPECT_EQ(EncodeStatus(Status{}),
            "{\"node\":{\"mac1_drops\":0,\"replay_drops\":0,\"sig_drops\":0,\"relay_drops\":0,"
            "\"relay_throttle_drops\":0,\"stale_index_drops\":0,\"handshake_rate_drops\":0},"
            "\"peers\":[]}");
}

// The comparison covers the complete text, so adding, renaming or reordering an encoded member
// breaks this test. Ages show the nanosecond rule: 41 seconds becomes 41000000000.
TEST(StatusJsonTest, KeysInOrderWithEveryMember) {
  Status s;
  s.node = {.mapped_endpoint = "198.51.100.7:41641",
            .mac1_drops = 1,
            .replay_drops = 2,
            .sig_drops = 3,
            .relay_drops = 4,
            .relay_throttle_drops = 5,
            .stale_index_drops = 6,
            .handshake_rate_drops = 7};
  s.peers.push_back(upPeer());
  EXPECT_EQ(EncodeStatus(s),
            "{\"node\":{\"mapped_endpoint\":\"198.51.100.7:41641\",\"mac1_drops\":1,"
            "\"replay_drops\":2,\"sig_drops\":3,\"relay_drops\":4,\"relay_throttle_drops\":5,"
            "\"stale_index_drops\":6,\"handshake_rate_drops\":7},\"peers\":[{\"name\":\"beta\","
            "\"overlay\":\"fd12:3456::1\","
            "\"pubkey\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"state\":\"up\","
            "\"session_age\":41000000000,\"endpoint\":\"[2001:db8::1]:7000\","
            "\"last_recv_age\":2000000000,\"path\":\"direct\",\"tx_pkts\":1,\"tx_bytes\":2,"
            "\"rx_pkts\":3,\"rx_bytes\":4,\"tx_drops\":5,\"rx_drops\":6,\"acl_drops\":7,"
            "\"tx_clamped\":18446744073709551615,\"health\":\"quiet\","
            "\"last_handshake_age\":41000000000,"
            "\"candidates\":[\"[2001:db8::1]:7000\",\"198.51.100.9:7000\"],\"rtt\":1500000}]}");
  // What the encoder writes reads back whole.
  auto back = DecodeStatus(EncodeStatus(s));
  // The assertion ends the test on a decode failure, because the next line dereferences the result
  // and needs a value there.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

// Empty strings are not all treated alike: for this peer endpoint, path and health are all empty,
// yet endpoint is written as "" while the other two keys are left out.
TEST(StatusJsonTest, HandshakingPeerHasNoPathAndEmptyEndpoint) {
  PeerStatus p;
  p.name = "gamma";
  p.state = "handshaking";
  Status s;
  s.peers.push_back(p);
  std::string json = EncodeStatus(s);
  // The searched text runs from last_recv_age straight into tx_pkts, the place where path would
  // stand, so a match also shows that nothing was written between them.
  EXPECT_NE(json.find("\"state\":\"handshaking\",\"session_age\":0,\"endpoint\":\"\","
                      "\"last_recv_age\":0,\"tx_pkts\":0"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"path\""), std::string::npos) << json;
  // A daemon that gives no health word (an older one) gets none written back; the candidate
  // list is always an array.
  EXPECT_EQ(json.find("\"health\""), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with("\"tx_clamped\":0,\"last_handshake_age\":0,\"candidates\":[],\"rtt\":0}]}"))
      << json;
}

TEST(StatusJsonTest, EscapesMarkupCharactersAndReplacesInvalidUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The invalid byte and the "A" are separate literals because a hex escape takes in every hex
  // digit that follows, and "\xffA" would be read as one oversized escape.
  const Case cases[] = {
      {"markup", "<b>&amp;", "\\u003cb\\u003e\\u0026amp;"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"control characters", "a\tb\nc\x01", "a\\tb\\nc\\u0001"},
      {"utf-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"invalid byte",
       "\xff"
       "A",
       "\xef\xbf\xbd"
       "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same input goes into a plain string member and into an array element, so both paths
    // through the encoder must escape it alike.
    CandidateStatus cand{.name = c.in, .pubkey = "k", .overlay = "o", .introducers = {c.in}};
    EXPECT_EQ(EncodeCandidates({cand}),
              "[{\"name\":\"" + c.want +
                  "\",\"pubkey\":\"k\",\"overlay\":\"o\",\"introducers\":[\"" + c.want + "\"]}]");
  }
}

TEST(StatusJsonTest, CandidateListForms) {
  EXPECT_EQ(EncodeCandidates({}), "[]");
  EXPECT_EQ(EncodeCandidates({{.name = "e", .pubkey = "p", .overlay = "fd00::1"}}),
            "[{\"name\":\"e\",\"pubkey\":\"p\",\"overlay\":\"fd00::1\",\"introducers\":[]}]");
  EXPECT_EQ(EncodeCandidates({{.name = "e", .pubkey = "p", .overlay = "o", .introducers = {"b"}}}),
            "[{\"name\":\"e\",\"pubkey\":\"p\",\"overlay\":\"o\",\"introducers\":[\"b\"]}]");
}

TEST(StatusJsonTest, RoundTrip) {
  Status s;
  s.node.mapped_endpoint = "1.2.3.4:5";
  s.node.sig_drops = 9;
  s.peers.push_back(upPeer());
  PeerStatus relayed = upPeer();
  relayed.name = "<relayed>";
  relayed.path = "relay(alpha)";
  // A duration below one second is lost if ages are cut to whole seconds; it has to travel as
  // 999000000.
  relayed.session_age = milliseconds(999);
  s.peers.push_back(relayed);
  // Path and health are left out for this peer, so the decoder must leave them empty for the
  // structs to compare equal.
  s.peers.push_back(PeerStatus{.name = "down", .state = "down"});
  auto back = DecodeStatus(EncodeStatus(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);

  std::vector<CandidateStatus> list = {
      {.name = "e&f", .pubkey = "k1", .overlay = "fd00::2", .introducers = {"b", "d"}},
      {.name = "g", .pubkey = "k2", .overlay = "fd00::3"}};
  auto cands = DecodeCandidates(EncodeCandidates(list));
  ASSERT_TRUE(cands) << cands.error().text();
  EXPECT_EQ(*cands, list);
}

// Unknown members are placed at the top level, inside node and inside a peer, and none may cause
// an error. The leading space and trailing newline must be accepted too.
TEST(StatusJsonTest, DecodeIgnoresUnknownAndMissingMembers) {
  auto s = DecodeStatus(
      " {\"node\":{\"sig_drops\":3,\"future\":[1,2]},\"peers\":[{\"name\":\"a\",\"x\":{}},"
      "{\"name\":\"b\",\"path\":null}],\"extra\":true}\n");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->node.sig_drops, 3u);
  ASSERT_EQ(s->peers.size(), 2u);
  EXPECT_EQ(s->peers[0].name, "a");
  // Comparing with a peer that has only a name shows that a null path reads like a missing one and
  // that absent members keep their defaults.
  EXPECT_EQ(s->peers[1], PeerStatus{.name = "b"});

  // An error object carries none of the status members: it decodes as an empty status, which
  // is why the control client looks for "error" before decoding.
  auto e = DecodeStatus("{\"error\":\"access denied\"}");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Status{});
}

TEST(StatusJsonTest, DecodeErrors) {
  struct Case {
    const char* json;
    const char* want;  // error text, or its start when ending in "..."
  };
  // The same number that tx_clamped accepts is refused for session_age, since it exceeds the
  // signed 64-bit range of a nanosecond count. The last three rows are not one complete JSON
  // document: empty, cut short, and followed by a second value.
  const Case cases[] = {
      {"[]", "status: reply must be an object"},
      {"{\"peers\":{}}", "status: \"peers\" must be an array"},
      {"{\"peers\":[1]}", "status: each peer must be an object"},
      {"{\"node\":[]}", "status: \"node\" must be an object"},
      {"{\"node\":{\"mac1_drops\":-1}}", "status: \"mac1_drops\" must be an unsigned integer"},
      {"{\"node\":{\"mac1_drops\":1.5}}", "status: \"mac1_drops\" must be an unsigned integer"},
      {"{\"node\":{\"mapped_endpoint\":7}}", "status: \"mapped_endpoint\" must be a string"},
      {"{\"peers\":[{\"tx_pkts\":\"3\"}]}", "status: \"tx_pkts\" must be an unsigned integer"},
      {"{\"peers\":[{\"name\":false}]}", "status: \"name\" must be a string"},
      {"{\"peers\":[{\"session_age\":18446744073709551615}]}",
       "status: \"session_age\" must be an integer count of nanoseconds"},
      {"{\"peers\":[{\"health\":1}]}", "status: \"health\" must be a string"},
      {"{\"peers\":[{\"candidates\":\"1.2.3.4:5\"}]}", "status: \"candidates\" must be an array"},
      {"{\"peers\":[{\"candidates\":[5]}]}", "status: \"candidates\" must hold strings"},
      {"", "status: invalid JSON: ..."},
      {"{\"node\":", "status: invalid JSON: ..."},
      {"{} {}", "status: invalid JSON: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = DecodeStatus(c.json);
    ASSERT_FALSE(s);
    std::string want = c.want;
    // For these rows only the text before the dots is compared, here "status: invalid JSON: ", so
    // the parser's own wording after it may vary.
    if (want.ends_with("...")) {
      EXPECT_TRUE(s.error().text().starts_with(want.substr(0, want.size() - 3)))
          << s.error().text();
    } else {
      EXPECT_EQ(s.error().text(), want);
    }
  }
}

TEST(StatusJsonTest, DecodeCandidateErrors) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"{\"error\":\"access denied\"}", "status: candidate list must be an array"},
      {"[3]", "status: each candidate must be an object"},
      {"[{\"introducers\":\"b\"}]", "status: \"introducers\" must be an array"},
      {"[{\"introducers\":[1]}]", "status: \"introducers\" must hold strings"},
      {"[{\"pubkey\":[]}]", "status: \"pubkey\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto l = DecodeCandidates(c.json);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), c.want);
  }
}

TEST(StatusJsonTest, EveryTruncationOfAnEncodingFailsCleanly) {
  Status s;
  s.peers.push_back(upPeer());
  std::string json = EncodeStatus(s);
  // The loop stops one short of the full length, because the whole text decodes. Each shorter
  // prefix lacks at least the final closing brace, wherever the cut falls, so it must fail as
  // invalid JSON and not yield a partial status.
  for (size_t n = 0; n < json.size(); ++n) {
    auto r = DecodeStatus(std::string_view(json).substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().text().starts_with("status: invalid JSON: ")) << r.error().text();
  }
}

TEST(NatReportTest, VerdictFromTheObservedEndpoints) {
  auto pub = [](const char* ep) { return ObservedStatus{ep, "public", {}}; };
  auto priv = [](const char* ep) { return ObservedStatus{ep, "private", {}}; };
  struct Case {
    const char* name;
    std::vector<ObservedStatus> observed;
    std::vector<std::string> local;
    const char* want;
  };
  // Observed ports are judged against the listen port 51820 set below. In the second row a match
  // with a local address wins, although a public endpoint was reported as well. Ports 40001 and
  // 40002 together mean a change per destination, while 40001 alone only shows that the port
  // changed.
  const Case cases[] = {
      {"nothing reported", {}, {"192.168.1.5:51820"}, "no endpoint reported by peers yet"},
      {"seen at a local address", {priv("192.168.1.5:51820"), pub("203.0.113.5:51820")},
       {"192.168.1.5:51820"}, "no NAT seen"},
      {"same port everywhere", {pub("203.0.113.5:51820"), pub("[2001:db8::5]:51820")}, {},
       "the NAT keeps the port"},
      {"another port per reporter", {pub("203.0.113.5:40001"), pub("203.0.113.5:40002")}, {},
       "the NAT changes the port per destination"},
      {"one other port", {pub("203.0.113.5:40001")}, {}, "the NAT changes the port"},
      {"private reports only", {priv("10.0.0.5:51820")}, {"192.168.1.5:51820"},
       "only private endpoints reported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatReport r{.listen_port = 51820, .observed = c.observed, .local = c.local};
    EXPECT_EQ(NatVerdict(r), c.want);
  }
}

TEST(NatReportTest, DetailAndReportRejectWrongTypes) {
  struct Case {
    const char* json;
    bool detail;  // decoded as a PeerDetail, else as a NatReport
    const char* want;
  };
  // Port 70000 is a valid unsigned integer but lies above 65535, the highest port, so it gets a
  // message of its own.
  const Case cases[] = {
      {R"({"endpoints":{}})", true, "status: \"endpoints\" must be an array"},
      {R"({"endpoints":[1]})", true, "status: \"endpoints\" must hold objects"},
      {R"({"path_history":[{"age":"1s"}]})", true,
       "status: \"age\" must be an integer count of nanoseconds"},
      {R"({"tx_pkts":-1})", true, "status: \"tx_pkts\" must be an unsigned integer"},
      {R"([])", false, "status: reply must be an object"},
      {R"({"listen_port":70000})", false, "status: \"listen_port\" must be a port number"},
      {R"({"observed":[{"scope":1}]})", false, "status: \"scope\" must be a string"},
      {R"({"local":"x"})", false, "status: \"local\" must be an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Both decoders return their own result type, so each branch repeats the same two checks.
    if (c.detail) {
      auto d = DecodePeerDetail(c.json);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.want);
    } else {
      auto r = DecodeNatReport(c.json);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // The mapped endpoint is left out when empty, like the status's.
  EXPECT_EQ(EncodeNatReport(NatReport{.listen_port = 7}),
            R"({"listen_port":7,"observed":[],"local":[]})");
}

}  // namespace
}  // namespace veln::status
