/*
 * Checks that what the writer emits reads back as the same record, that its layout matches byte
 * for byte, and that bad input comes back as a worded error instead of a crash or an exception.
 * Most encoding tests start from one shared filled-in configuration, encode it and either compare
 * the text or decode it and compare records with ==. The decoding tests feed hand-made text, from
 * valid files with odd spellings to wrong types, broken syntax, truncations and oversized input.
 * Decoding does not validate, so Validate is called separately where a test cares about it.
 */
#include "config/toml_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace veln::config {
namespace {

// These values are repeated literally in the expected texts and in the hand-written file below, so
// a change here has to be made there as well. They also have to satisfy Validate, because
// DecodeTest.HandWrittenFileWithExtrasLoads expects the record built from them to pass it.
constexpr const char* kPriv = "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
constexpr const char* kPSK = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr const char* kBobPub = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
constexpr const char* kCarolPub = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Tests edit this record by index: Peers[0] needs at least two endpoints and one service, and
// Peers[1] has to exist. No value contains '#', which the plain-layout check in
// CommentsLeaveTheContentAlone relies on when it searches the whole text for that character.
Config FullConfig() {
  Config c;
  c.Name = "alpha";
  c.PrivateKey = kPriv;
  c.NetworkPSK = kPSK;
  c.ListenPort = 7001;
  c.Relay = true;
  c.Services = {{"web", "tcp", 80}, {"dns", "udp", 53}};
  // The first peer fills every field set here and the second leaves endpoints, services and
  // tls_endpoint empty, so one encoding shows both the written and the left-out form. The braces
  // follow member order: name, key, endpoints, services, TLS endpoint.
  c.Peers = {
      {"bob",
       kBobPub,
       {"192.0.2.1:7000", "[2001:db8::1]:7000"},
       {{"ssh", "tcp", 22}},
       "relay.example.com:443"},
      {"carol", kCarolPub, {}, {}, ""},
  };
  c.TLSListen = ":8443";
  c.PortMapping = true;
  c.RelayRate = "10MB";
  c.RelayRatePerPeer = "1MB";
  return c;
}

// The file velnctl writes explains itself in comments; they are TOML comments, so the content
// reads back the same, and an example section is shown where the file has none.
TEST(EncodeTest, CommentsLeaveTheContentAlone) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "no services, no peers" : "full");
    Config c = FullConfig();
    if (empty) {
      c.Services.clear();
      c.Peers.clear();
    }
    // Encoding comes before the comparison so that the same text serves both the round trip and
    // the wording checks.
    base::Result<std::string> text = Encode(c, /*comments=*/true);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    base::Result<Config> back = Decode(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text() << "\n" << *text;
    EXPECT_EQ(*back, c);
    std::vector<std::string> warnings;
    // No warnings means that every key the writer emitted is one the reader knows. A key added to
    // the writer alone would decode without error and show up only here.
    ASSERT_TRUE(Decode(*text, &warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(
        text->starts_with("# veln node configuration; docs/CONFIG.md describes every key.\n"));
    EXPECT_NE(text->find("# This node's name; peers reach it as <name>.veln.\nname = \"alpha\"\n"),
              std::string::npos);
    EXPECT_NE(text->find("# Services: the only ports of this node that peers may reach"),
              std::string::npos);
    // The search result is compared with the loop variable, so one line checks both directions:
    // the example must be present when there are no services and absent when there are some. The
    // same holds for the peers check below.
    EXPECT_EQ(
        text->find("# [[services]]\n#   name = \"web\"\n#   proto = \"tcp\"\n#   port = 8080\n") !=
            std::string::npos,
        empty);
    EXPECT_EQ(text->find("# [[peers]]\n") != std::string::npos, empty);
    // Without comments, the plain layout.
    EXPECT_EQ(Encode(c)->find('#'), std::string::npos);
  }
}

// Compares the entire text, so key order, indentation and blank lines are all fixed by it. A
// peer's tls_endpoint has to come before its [[peers.services]] sections although Services
// precedes it in the struct: in TOML a plain key belongs to the last header above it, so written
// later it would become a key of the service. The second peer shows that empty endpoints and an
// empty tls_endpoint produce no line at all.
TEST(EncodeTest, WritesTheFixedLayout) {
  base::Result<std::string> text = Encode(FullConfig());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text,
            "name = \"alpha\"\n"
            "private_key = \"dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\"\n"
            "network_psk = \"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\"\n"
            "listen_port = 7001\n"
            "relay = true\n"
            "tls_listen = \":8443\"\n"
            "port_mapping = true\n"
            "relay_rate = \"10MB\"\n"
            "relay_rate_per_peer = \"1MB\"\n"
            "\n"
            "[[services]]\n"
            "  name = \"web\"\n"
            "  proto = \"tcp\"\n"
            "  port = 80\n"
            "\n"
            "[[services]]\n"
            "  name = \"dns\"\n"
            "  proto = \"udp\"\n"
            "  port = 53\n"
            "\n"
            "[[peers]]\n"
            "  name = \"bob\"\n"
            "  pubkey = \"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\"\n"
            "  endpoints = [\"192.0.2.1:7000\", \"[2001:db8::1]:7000\"]\n"
            "  tls_endpoint = \"relay.example.com:443\"\n"
            "\n"
            "  [[peers.services]]\n"
            "    name = \"ssh\"\n"
            "    proto = \"tcp\"\n"
            "    port = 22\n"
            "\n"
            "[[peers]]\n"
            "  name = \"carol\"\n"
            "  pubkey = \"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"\n");
}

// relay is written even when false, unlike port_mapping, which disappears along with the empty
// strings and lists. With no sections to follow, the text ends right after the last plain key,
// without a blank line.
TEST(EncodeTest, MinimalConfigLeavesOptionalKeysOut) {
  Config c;
  c.Name = "n";
  c.PrivateKey = kPriv;
  c.NetworkPSK = kPSK;
  c.ListenPort = 7000;
  EXPECT_EQ(*Encode(c),
            "name = \"n\"\n"
            "private_key = \"dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\"\n"
            "network_psk = \"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\"\n"
            "listen_port = 7000\n"
            "relay = false\n");
}

TEST(EncodeTest, TableSectionsNestByDots) {
  // The layout other documents (the invitation's [anchor]) build with the same writer.
  TOMLWriter w;
  w.String("psk", kPSK);
  // The section has to be opened before WritePeer, which writes its plain keys into whatever
  // section is current; psk comes earlier still, or it would land inside [anchor]. Indentation
  // follows the dotted parts: "anchor" has one, so its header has no indent and its keys two
  // spaces, while "anchor.services" has two, giving two and four.
  w.Table("anchor");
  Peer p{"alpha", kBobPub, {"203.0.113.7:7000"}, {{"web", "tcp", 80}}, ""};
  WritePeer(w, p, "anchor");
  EXPECT_EQ(*w.Finish(),
            "psk = \"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\"\n"
            "\n"
            "[anchor]\n"
            "  name = \"alpha\"\n"
            "  pubkey = \"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\"\n"
            "  endpoints = [\"203.0.113.7:7000\"]\n"
            "\n"
            "  [[anchor.services]]\n"
            "    name = \"web\"\n"
            "    proto = \"tcp\"\n"
            "    port = 80\n");
}

TEST(EncodeTest, AnyUTF8TextRoundTrips) {
  // Each entry aims at a different escaping mistake. The explicit length 8 keeps the NUL inside
  // the string (3 + 1 + 4 bytes), where a plain literal would stop at it. The last entry holds a
  // real backslash followed by u0041; unless the writer doubles that backslash, the reader would
  // turn the sequence into "A".
  const std::string names[] = {
      "plain",
      "quote \" and backslash \\",
      "line\nbreak\r\ttab",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f control",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "''' \"\"\" # [x] = ,",
      "\\u0041 is not unescaped",
  };
  for (const std::string& n : names) {
    SCOPED_TRACE(base::Quote(n));
    Config c = FullConfig();
    c.Name = n;
    // The empty second element must survive: an empty list is left out of the file, but an empty
    // string inside a list is a value of its own. The edits together put the text at top level, in
    // an array and in a nested section.
    c.Peers[0].Endpoints = {n, ""};
    c.Peers[0].Services[0].Name = n;
    c.RelayRate = n;
    base::Result<std::string> text = Encode(c);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    base::Result<Config> back = Decode(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text() << "\n" << *text;
    EXPECT_EQ(*back, c);
  }
}

TEST(EncodeTest, RefusesTextThatIsNotUTF8) {
  struct Case {
    // An edit applied to a fresh valid record, so that each refusal has exactly one cause.
    std::function<void(Config&)> edit;
    const char* want;
  };
  // The error names the bare key, not its path: a bad name in the second peer is reported as
  // "name", just like a bad top-level name. The byte 0xFF can occur nowhere in UTF-8, and the last
  // case holds two bytes of a three-byte sequence.
  const Case cases[] = {
      {[](Config& c) { c.Name = "bad\xff"; }, "config: cannot write name: text is not valid UTF-8"},
      {[](Config& c) { c.Peers[1].Name = "\xc0\xaf"; },  // overlong '/'
       "config: cannot write name: text is not valid UTF-8"},
      {[](Config& c) { c.Peers[0].Endpoints[1] = "\xed\xa0\x80"; },  // surrogate
       "config: cannot write endpoints: text is not valid UTF-8"},
      {[](Config& c) { c.RelayRate = "\xe6\x97"; },  // cut short
       "config: cannot write relay_rate: text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Config cfg = FullConfig();
    c.edit(cfg);
    base::Result<std::string> text = Encode(cfg);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text(), c.want);
  }
}

TEST(DecodeTest, HandWrittenFileWithExtrasLoads) {
  // Uses spellings the writer does not produce but TOML allows: literal and multi-line strings,
  // 7_001 for 7001 and 0x16 for 22. The inline services array has to stand before [extra_table],
  // or it would belong to that table. Unknown keys appear at every level, including inside a
  // service and as a sub-table of the first peer, and must not disturb the known ones.
  const char* text = R"(# a node
name = "alpha"   # trailing comment
private_key = 'dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo='
network_psk = """ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="""
listen_port = 7_001
relay = true
unknown_key = [1, 2.5, "x"]
future = { nested = { deeper = true } }
services = [ { name = "web", proto = "tcp", port = 80, weight = 5 } ]

[extra_table]
whatever = 1

[[peers]]
name = "bob"
pubkey = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="
endpoints = [
  "192.0.2.1:7000",
  "[2001:db8::1]:7000",   # trailing comma allowed
]
comment = "ignored"
  [[peers.services]]
  name = "ssh"
  proto = "tcp"
  port = 0x16
  [peers.extra]
  x = 1

[[peers]]
name = "carol"
pubkey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
endpoints = []
)";
  base::Result<Config> c = Decode(text);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  Config want;
  want.Name = "alpha";
  want.PrivateKey = kPriv;
  want.NetworkPSK = kPSK;
  want.ListenPort = 7001;
  want.Relay = true;
  want.Services = {{"web", "tcp", 80}};
  want.Peers = {
      {"bob", kBobPub, {"192.0.2.1:7000", "[2001:db8::1]:7000"}, {{"ssh", "tcp", 22}}, ""},
      {"carol", kCarolPub, {}, {}, ""}};
  EXPECT_EQ(*c, want);
  EXPECT_TRUE(c->Validate().has_value());
}

TEST(DecodeTest, EmptyAndMissingKeys) {
  // An empty document is no error to the reader: each field keeps its default, and missing
  // required keys are left to Validate.
  base::Result<Config> c = Decode("");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Config());
  c = Decode("peers = []\nservices = []\n");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_TRUE(c->Peers.empty());
  EXPECT_TRUE(c->Services.empty());
}

TEST(DecodeTest, WrongTypesNameTheKey) {
  // What the element of an array of tables looks like, after a value of the wrong form.
  const std::string kServiceForm =
      " (each service is a table: services = [{name = \"web\", proto = \"tcp\", port = 8080}], "
      "or a [[services]] section with those three keys)";
  // These hints follow only when the list or one of its elements has the wrong form. A wrong type
  // inside a well-formed entry, such as services[0].port, gets the plain message.
  const std::string kPeerForm = " (each peer is a [[peers]] section with at least name and pubkey)";
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"services = [8080]",
       "toml: line 1: services[0]: expected table, got integer" + kServiceForm},
      {"name = 5", "toml: line 1: name: expected string, got integer"},
      {"private_key = true", "toml: line 1: private_key: expected string, got boolean"},
      {"network_psk = [\"a\"]", "toml: line 1: network_psk: expected string, got array"},
      {"listen_port = \"7000\"", "toml: line 1: listen_port: expected integer, got string"},
      {"listen_port = 7000.0", "toml: line 1: listen_port: expected integer, got float"},
      {"\nrelay = \"true\"", "toml: line 2: relay: expected boolean, got string"},
      {"relay = 1", "toml: line 1: relay: expected boolean, got integer"},
      {"port_mapping = 1979-05-27", "toml: line 1: port_mapping: expected boolean, got local date"},
      {"tls_listen = 8443", "toml: line 1: tls_listen: expected string, got integer"},
      {"relay_rate = 1024", "toml: line 1: relay_rate: expected string, got integer"},
      {"relay_rate_per_peer = {}", "toml: line 1: relay_rate_per_peer: expected string, got table"},
      {"services = 1",
       std::string("toml: line 1: services: expected array of tables, got integer") + kServiceForm},
      {"[services]\nname = \"web\"",
       std::string("toml: line 1: services: expected array of tables, got table") + kServiceForm},
      {"services = [\"web\"]",
       std::string("toml: line 1: services[0]: expected table, got string") + kServiceForm},
      {"[[services]]\nport = \"80\"",
       "toml: line 2: services[0].port: expected integer, got string"},
      {"[[services]]\nproto = 6", "toml: line 2: services[0].proto: expected string, got integer"},
      {"peers = 5",
       std::string("toml: line 1: peers: expected array of tables, got integer") + kPeerForm},
      {"[peers]\nname = \"bob\"",
       std::string("toml: line 1: peers: expected array of tables, got table") + kPeerForm},
      {"peers = [{name = \"a\"}, 7]",
       std::string("toml: line 1: peers[1]: expected table, got integer") + kPeerForm},
      {"[[peers]]\nname = \"a\"\n[[peers]]\nname = 2",
       "toml: line 4: peers[1].name: expected string, got integer"},
      {"[[peers]]\npubkey = 1", "toml: line 2: peers[0].pubkey: expected string, got integer"},
      {"[[peers]]\nendpoints = \"1.2.3.4:7000\"",
       "toml: line 2: peers[0].endpoints: expected array of strings, got string"},
      {"[[peers]]\nendpoints = [\"1.2.3.4:7000\", 7000]",
       "toml: line 2: peers[0].endpoints[1]: expected string, got integer"},
      {"[[peers]]\ntls_endpoint = false",
       "toml: line 2: peers[0].tls_endpoint: expected string, got boolean"},
      {"[[peers]]\n[[peers.services]]\nport = 1.5",
       "toml: line 3: peers[0].services[0].port: expected integer, got float"},
      {"[[peers]]\n[peers.services]\nport = 1",
       std::string("toml: line 2: peers[0].services: expected array of tables, got table") +
           kServiceForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Config> r = Decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(DecodeTest, SyntaxErrorsComeFromTheReader) {
  // The integer is larger than int64_t can hold (about 9.2e18), so it fails while parsing, before
  // any typed read. Of the two byte order marks only the first can be skipped as a file prefix;
  // the second is stray content.
  const char* cases[] = {
      "name = ",
      "name = \"unterminated",
      "name = \"a\"\nname = \"b\"",  // duplicate key
      "= 1",
      "[[peers]\nname = \"a\"",
      "listen_port = 99999999999999999999",
      "name = \"\\q\"",
      "name = \"a\" b",
      "name = \"\xff\"",
      "\xef\xbb\xbf\xef\xbb\xbfname = 1",
      "[a]\n[a]",
      "name = '''",
  };
  // Only the shape is fixed, because the reason is worded by toml++. regex_match has to cover the
  // whole text and '.' does not match a newline, so the message must also stay on one line.
  const std::regex want(R"(toml: line [0-9]+, column [0-9]+: .+)");
  for (const char* text : cases) {
    SCOPED_TRACE(base::Quote(text));
    base::Result<Config> r = Decode(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::regex_match(r.error().text(), want)) << r.error().text();
  }
}

TEST(DecodeTest, TruncationsAndCorruptionsNeverCrash) {
  const std::string text = *Encode(FullConfig());
  // Runs from the empty text to the complete one. A cut between lines can leave a valid but
  // partial document, so either outcome is accepted; what matters is that Decode and then Validate
  // return.
  for (size_t n = 0; n <= text.size(); ++n) {
    base::Result<Config> r = Decode(text.substr(0, n));
    if (r.has_value()) (void)r->Validate();
  }
  const char subs[] = {'"', '[', ']', '=', '\n', '\\', '#', '.', '0', 'x', '\0', '\x80', '{'};
  for (size_t i = 0; i < text.size(); ++i) {
    for (char s : subs) {
      std::string t = text;
      t[i] = s;
      base::Result<Config> r = Decode(t);
      if (!r.has_value()) {
        // rfind with position 0 is a prefix test. It holds because Decode fails only on syntax or
        // type, never on a validation rule.
        EXPECT_EQ(r.error().text().rfind("toml: ", 0), 0u) << r.error().text();
        continue;
      }
      (void)r->Validate();
      // Whatever decodes writes back to the same record.
      base::Result<std::string> again = Encode(*r);
      // Encode refuses only invalid UTF-8, and the parser has already rejected that, so anything
      // decoded must be writable. Comparing the records also shows that a left-out key reads back
      // as the value that caused it to be left out, for example after '#' turns a line into a
      // comment.
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*Decode(*again), *r);
    }
  }
}

TEST(DecodeTest, HugeAndDeepInputsFailCleanly) {
  // Deep nesting of arrays and inline tables.
  for (const std::string& deep : {"x = " + std::string(100000, '[') + std::string(100000, ']'),
                                  "x = " + std::string(5000, '[') + "1" + std::string(5000, ']'),
                                  [] {
                                    // Builds {a = {a = ... 1}} with 5000 levels. Like the two
                                    // array cases it is well-formed TOML, so the expected failure
                                    // has to come from a nesting limit in the parser, not from bad
                                    // syntax; unlimited recursion could exhaust the stack. The
                                    // last case differs: its run of dots leaves empty key parts.
                                    std::string s = "x = ";
                                    for (int i = 0; i < 5000; ++i) s += "{a = ";
                                    s += "1";
                                    for (int i = 0; i < 5000; ++i) s += "}";
                                    return s;
                                  }(),
                                  "[" + std::string(100000, 'a') + std::string(50000, '.') + "]"}) {
    base::Result<Config> r = Decode(deep);
    EXPECT_FALSE(r.has_value());
  }
  // Megabytes of garbage.
  std::string garbage(8 << 20, '\0');
  // Computed, not random, so a failure can be repeated: byte 0 is 0 and byte 1 is 7919 >> 3 = 989,
  // cut to its low eight bits, 0xDD.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) >> 3);
  EXPECT_FALSE(Decode(garbage).has_value());
  // A long but valid file with many peers.
  std::string many = "name = \"alpha\"\n";
  // All peers share one public key. Decode does not compare entries with each other, so the 5000
  // sections load and only their number is checked.
  for (int i = 0; i < 5000; ++i) {
    many += "[[peers]]\nname = \"p" + std::to_string(i) + "\"\npubkey = \"" + kBobPub + "\"\n";
  }
  base::Result<Config> r = Decode(many);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Peers.size(), 5000u);
  // A very long string value.
  base::Result<Config> big = Decode("name = \"" + std::string(4 << 20, 'n') + "\"");
  // A 4 MiB name decodes in full, so the reader sets no length limit of its own at that size.
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->Name.size(), size_t{4} << 20);
}

}  // namespace
}  // namespace veln::config
