/*
 * Checks the invitation format from both ends: the exact text Marshal writes, the values Parse
 * reads back, and the error that each kind of bad input gives. The anchor() helper builds a
 * complete valid peer, which tests alter to spoil or extend one part. In the table tests an empty
 * expected error means the input must be accepted. Beyond fixed cases, one test damages a valid
 * document at each position and another has Python read the output.
 */
#include "invite/invite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "identity/keys.h"

namespace veln::invite {
namespace {

// Both keys have the required 32 bytes, but of different values, so mixing up the two fields would
// show in the expected text.
const std::string kPSK = base::EncodeBase64(std::string(32, '\x11'));
const std::string kPubKey = base::EncodeBase64(std::string(32, '\x22'));

config::Peer anchor() {
  config::Peer p;
  p.Name = "alpha";
  p.PubKey = kPubKey;
  p.Endpoints = {"203.0.113.7:7000", "[2001:db8::7]:7000"};
  return p;
}

// Comparing whole documents pins key order, indentation and blank lines. The first one also shows
// that an empty label and an empty service list leave no trace in the text.
TEST(InviteTest, MarshalWritesTheFixedLayout) {
  config::Peer a = anchor();
  base::Result<std::string> plain = Marshal("", kPSK, a);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "psk = \"" + kPSK +
                        "\"\n"
                        "\n"
                        "[anchor]\n"
                        "  name = \"alpha\"\n"
                        "  pubkey = \"" +
                        kPubKey +
                        "\"\n"
                        "  endpoints = [\"203.0.113.7:7000\", \"[2001:db8::7]:7000\"]\n");

  // Each service becomes a block of its own, in the order of the vector, and the label moves in
  // front of the psk.
  a.Services = {{"web", "tcp", 80}, {"dns", "udp", 53}};
  base::Result<std::string> with = Marshal("home", kPSK, a);
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(*with,
            "network = \"home\"\n"
            "psk = \"" +
                kPSK +
                "\"\n"
                "\n"
                "[anchor]\n"
                "  name = \"alpha\"\n"
                "  pubkey = \"" +
                kPubKey +
                "\"\n"
                "  endpoints = [\"203.0.113.7:7000\", \"[2001:db8::7]:7000\"]\n"
                "\n"
                "  [[anchor.services]]\n"
                "    name = \"web\"\n"
                "    proto = \"tcp\"\n"
                "    port = 80\n"
                "\n"
                "  [[anchor.services]]\n"
                "    name = \"dns\"\n"
                "    proto = \"udp\"\n"
                "    port = 53\n");
}

TEST(InviteTest, MarshalThenParseGivesTheSameInvitation) {
  config::Peer a = anchor();
  a.Services = {{"web", "tcp", 80}};
  // This is the one test that takes a TLS endpoint through Marshal and back.
  a.TLSEndpoint = "relay.example.net:443";
  base::Result<std::string> text = Marshal("lab", kPSK, a);
  ASSERT_TRUE(text) << text.error().text();
  base::Result<Invitation> inv = Parse(*text);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->Network, "lab");
  EXPECT_EQ(inv->PSK, kPSK);
  EXPECT_EQ(inv->Anchor, a);
}

TEST(InviteTest, MarshalRefusesWhatParseWouldRefuse) {
  config::Peer a = anchor();
  // A host name is not a literal address:port, so validate stops Marshal before any text is
  // produced.
  a.Endpoints = {"alpha.example.net:7000"};
  base::Result<std::string> text = Marshal("", kPSK, a);
  ASSERT_FALSE(text);
  // rfind with position 0 can match only at the start, which makes this a prefix test and leaves
  // the endpoint parser's own wording open.
  EXPECT_EQ(text.error().text().rfind("invite: anchor endpoint \"alpha.example.net:7000\": ", 0),
            0u)
      << text.error().text();
}

TEST(InviteTest, ValidateReportsFirstFailure) {
  // 31 bytes also encode to 44 valid base64 characters, so only the size check after decoding can
  // refuse this key.
  const std::string psk31 = base::EncodeBase64(std::string(31, 'x'));
  struct Case {
    const char* name;
    std::string psk;
    config::Peer anchor;
    std::string error;  // empty: valid
  };
  // Applies one change to a fresh valid anchor, so a row shows just the field that it alters.
  auto with = [](auto change) {
    config::Peer p = anchor();
    change(p);
    return p;
  };
  // The rows follow the order of validate's checks. "psk missing" also passes an empty peer, so
  // later checks would fail too and the psk error has to win. In "not base64!" byte 3 is the
  // space. The unpadded key has 43 characters, ten full groups of four and three left over, and
  // the error names offset 40, where the incomplete group begins.
  const Case cases[] = {
      {"valid", kPSK, anchor(), ""},
      {"psk missing", "", config::Peer{}, "invite: psk is required"},
      {"psk not base64", "not base64!", anchor(),
       "invite: psk: invalid base64: illegal base64 data at input byte 3"},
      {"psk without padding", kPSK.substr(0, 43), anchor(),
       "invite: psk: invalid base64: illegal base64 data at input byte 40"},
      {"psk of 31 bytes", psk31, anchor(), "invite: psk: must decode to 32 bytes, got 31"},
      {"anchor name missing", kPSK, with([](config::Peer& p) { p.Name.clear(); }),
       "invite: anchor name is required"},
      {"anchor pubkey missing", kPSK, with([](config::Peer& p) { p.PubKey.clear(); }),
       "invite: anchor pubkey is required"},
      {"anchor pubkey short", kPSK,
       with([](config::Peer& p) { p.PubKey = base::EncodeBase64(std::string(31, 'k')); }),
       "invite: anchor pubkey: identity: key must be 32 bytes, got 31"},
      {"no endpoint", kPSK, with([](config::Peer& p) { p.Endpoints.clear(); }),
       "invite: anchor endpoint is required"},
      {"unspecified address passes here", kPSK, with([](config::Peer& p) {
         // Port 0 and the unspecified address are well-formed address:port text, which is all that
         // validate asks of an endpoint.
         p.Endpoints = {"0.0.0.0:7000", "[::]:0"};
       }),
       ""},
      {"zone passes here", kPSK,
       with([](config::Peer& p) { p.Endpoints = {"[fe80::1%eth0]:7000"}; }), ""},
      {"services and tls endpoint unchecked", kPSK, with([](config::Peer& p) {
         p.Services = {{"BAD_NAME", "icmp", 0}};
         p.TLSEndpoint = "no port";
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = validate(c.psk, c.anchor);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(InviteTest, ParseErrors) {
  const std::string psk_line = "psk = \"" + kPSK + "\"\n";
  const std::string anchor_section = "[anchor]\nname = \"alpha\"\npubkey = \"" + kPubKey +
                                     "\"\nendpoints = [\"203.0.113.7:7000\"]\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error_prefix;  // empty: accepted
  };
  // Syntax and type errors carry the "not a valid invitation" wrapper, whereas missing or unusable
  // values give validate's message bare. In the last row colour is unknown at the top level, while
  // extra and more belong to the anchor table because they follow its header, so unknown keys are
  // tried at both levels.
  const Case cases[] = {
      {"not toml", "psk = = 1\n", "invite: not a valid invitation: toml: line 1, column "},
      {"psk of wrong type", "psk = 5\n" + anchor_section,
       "invite: not a valid invitation: toml: line 1: psk: expected string, got integer"},
      {"anchor of wrong type", psk_line + "anchor = \"alpha\"\n",
       "invite: not a valid invitation: toml: line 2: anchor: expected table, got string"},
      {"endpoints of wrong type",
       psk_line + "[anchor]\nname = \"a\"\npubkey = \"" + kPubKey + "\"\nendpoints = \"x\"\n",
       "invite: not a valid invitation: toml: line 5: anchor.endpoints: expected array of "
       "strings, got string"},
      {"no psk", anchor_section, "invite: psk is required"},
      {"empty document", "", "invite: psk is required"},
      {"no anchor", psk_line, "invite: anchor name is required"},
      {"hostname endpoint",
       psk_line + "[anchor]\nname = \"a\"\npubkey = \"" + kPubKey +
           "\"\nendpoints = [\"host.example:7000\"]\n",
       "invite: anchor endpoint \"host.example:7000\": "},
      {"network and unknown keys ignored",
       "network = \"lab\"\ncolour = \"blue\"\n" + psk_line + anchor_section +
           "extra = [1, 2]\n[anchor.more]\nx = 1\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Invitation> inv = Parse(c.text);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(inv) << inv.error().text();
    } else {
      ASSERT_FALSE(inv);
      EXPECT_EQ(inv.error().text().rfind(c.error_prefix, 0), 0u) << inv.error().text();
    }
  }
}

// Every prefix and every single-byte change of a valid invitation is either accepted as a
// valid invitation or refused with an invitation error; nothing crashes.
TEST(InviteTest, TruncatedAndCorruptedDocumentsFailCleanly) {
  config::Peer a = anchor();
  a.Services = {{"web", "tcp", 80}};
  base::Result<std::string> text = Marshal("", kPSK, a);
  ASSERT_TRUE(text);
  auto check = [](const std::string& doc) {
    base::Result<Invitation> inv = Parse(doc);
    if (inv) {
      // Damage may leave a valid document, for example one whose name has become "al[ha". That is
      // accepted, but the values must then pass validate when it is called directly.
      EXPECT_TRUE(validate(inv->PSK, inv->Anchor));
    } else {
      EXPECT_EQ(inv.error().text().rfind("invite: ", 0), 0u) << inv.error().text();
    }
  };
  // The range runs from the empty document to one byte short of the whole, so the intact text is
  // not among the prefixes.
  for (size_t n = 0; n < text->size(); ++n) check(text->substr(0, n));
  for (size_t i = 0; i < text->size(); ++i) {
    // The quote, bracket, newline and equals sign shift the borders of strings, tables and keys;
    // NUL and 0xff are bytes that TOML text may not contain.
    for (char c : {'\0', '"', '[', '\n', '\xff', '='}) {
      std::string doc = *text;
      doc[i] = c;
      check(doc);
    }
  }
}

// An independent TOML reader (Python's tomllib) sees the same values.
TEST(InviteTest, PythonTomllibReadsTheInvitation) {
  config::Peer a = anchor();
  a.Services = {{"web", "tcp", 80}, {"dns", "udp", 53}};
  base::Result<std::string> text = Marshal("", kPSK, a);
  ASSERT_TRUE(text);
  const std::string path = testing::TempDir() + "/invite_tomllib.toml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(path) << *text;
  // A missing key raises an exception in the script and gives a non-zero exit, and printing
  // sorted(d) shows that no network key was written for the empty label.
  const std::string cmd =
      "python3 -c 'import sys, tomllib; d = tomllib.load(open(sys.argv[1], \"rb\")); "
      "a = d[\"anchor\"]; print(sorted(d)); print(d[\"psk\"]); print(a[\"name\"], a[\"pubkey\"]); "
      "print(a[\"endpoints\"]); print([(s[\"name\"], s[\"proto\"], s[\"port\"]) for s in "
      "a[\"services\"]])' " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, which is 0 only for a normal exit with code 0. It must come
  // after the read loop has drained the pipe.
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "['anchor', 'psk']\n" + kPSK + "\nalpha " + kPubKey +
                     "\n['203.0.113.7:7000', '[2001:db8::7]:7000']\n"
                     "[('web', 'tcp', 80), ('dns', 'udp', 53)]\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace veln::invite
