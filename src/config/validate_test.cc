/*
 * Runs the configuration checks against tables of inputs and exact error texts. For validation,
 * each case takes a fresh valid record, applies one edit function and compares the result of
 * Validate() with the expected message, where an empty string stands for success; since Validate()
 * stops at its first error, cases with two faults also pin the order of the checks. The byte rate,
 * host and port, and lower-casing helpers are called directly, each with its own table. One more
 * test looks inside wrapped errors. Changing the wording or order of a check means changing the
 * tables too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace veln::config {
namespace {

// RFC 7748 keys: Alice is the node, Bob and a third key are peers.
constexpr const char* kNodePriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
// Belongs to kNodePriv and is used by just one case, where a peer carries the node's own key.
constexpr const char* kNodePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kBobPub = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
constexpr const char* kCarolPub = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* kPSK = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// Builds the base record, which must pass Validate() as it stands. The cases reach into it by
// index: Services[0] is web, Peers[0] is bob with an endpoint and a service, Peers[1] is carol
// with neither. Reordering or removing entries would break those edits.
Config ValidConfig() {
  Config c;
  c.Name = "alpha";
  c.PrivateKey = kNodePriv;
  c.NetworkPSK = kPSK;
  c.ListenPort = 7000;
  c.Services = {{"web", "tcp", 80}};
  c.Peers = {
      {"bob", kBobPub, {"192.0.2.1:7000"}, {{"ssh", "tcp", 22}}, ""},
      {"carol", kCarolPub, {}, {}, ""},
  };
  return c;
}

TEST(ValidateTest, EveryRuleWithItsMessage) {
  // Goes after the label and the quoted endpoint. Every failure of AddrPort::Parse gives this one
  // text, so a host name, a missing port and port 70000 look alike.
  const std::string kLiteral =
      ": must be a literal address with a port, IPv4 as 1.2.3.4:7000 or IPv6 as "
      "[2001:db8::1]:7000 (hostnames are not supported for UDP endpoints)";
  // Follows the quoted name of the peer, never the node's, as the node's name is put in the set
  // first.
  const std::string kCollides =
      " collides with another node name (names are compared case-insensitively because DNS "
      "resolves them that way)";
  // Follows each refusal of CheckNodeName except the one for an empty name, which returns before
  // refuse is defined.
  const std::string kLabel =
      "; a node name is one DNS label (<name>.veln): letters, digits, - and _, not beginning or "
      "ending with -";
  struct Case {
    // Shown by SCOPED_TRACE when a check fails; it is not the name of a node or peer.
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // empty: valid
  };
  // The cases follow roughly the order of Validate(): name, keys, ports, services, rates, peers.
  // Limits are tested on both sides, for example name lengths 63 and 64 and listen ports 0, 1,
  // 65535 and 65536, so a comparison that is off by one fails a case.
  const Case cases[] = {
      {"valid as is", [](Config&) {}, ""},
      {"name empty", [](Config& c) { c.Name = ""; }, "config: name required"},
      {"name with a blank", [](Config& c) { c.Name = "bad name!"; },
       "config: name \"bad name!\" holds \" \"" + kLabel},
      {"name with a dot", [](Config& c) { c.Name = "a.b"; },
       "config: name \"a.b\" holds \".\"" + kLabel},
      {"name beginning with a dash", [](Config& c) { c.Name = "-a"; },
       "config: name \"-a\" begins or ends with -" + kLabel},
      {"name of 64 bytes", [](Config& c) { c.Name = std::string(64, 'a'); },
       "config: name \"" + std::string(64, 'a') + "\" is longer than 63 bytes" + kLabel},
      {"name with a no-break space", [](Config& c) { c.Name = "a\u00a0b"; },
       "config: name \"a\u00a0b\" holds white space" + kLabel},
      {"name not UTF-8", [](Config& c) { c.Name = "a\xff"; },
       "config: name \"a\xff\" is not valid UTF-8" + kLabel},
      {"name of 63 bytes, capitals, digits, - and _",
       [](Config& c) { c.Name = "Node_1-" + std::string(56, 'x'); }, ""},
      {"name in another script", [](Config& c) { c.Name = "\u00e9t\u00e9"; }, ""},
      {"private key empty", [](Config& c) { c.PrivateKey = ""; },
       "config: private_key: identity: key must be 32 bytes, got 0"},
      {"private key without padding",
       [](Config& c) { c.PrivateKey = std::string(kNodePriv).substr(0, 43); },
       "config: private_key: illegal base64 data at input byte 40"},
      {"private key with blank", [](Config& c) { c.PrivateKey = std::string(kNodePriv) + " "; },
       "config: private_key: illegal base64 data at input byte 44"},
      {"psk empty", [](Config& c) { c.NetworkPSK = ""; },
       "config: network_psk: psk must be 32 bytes, got 0"},
      {"psk 31 bytes",
       [](Config& c) { c.NetworkPSK = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; },
       "config: network_psk: psk must be 32 bytes, got 31"},
      {"psk not base64", [](Config& c) { c.NetworkPSK = "not base64"; },
       "config: network_psk: illegal base64 data at input byte 3"},
      {"listen port 0", [](Config& c) { c.ListenPort = 0; }, "config: listen_port 0 out of range"},
      {"listen port 65536", [](Config& c) { c.ListenPort = 65536; },
       "config: listen_port 65536 out of range"},
      {"listen port negative", [](Config& c) { c.ListenPort = -1; },
       "config: listen_port -1 out of range"},
      {"listen port 1", [](Config& c) { c.ListenPort = 1; }, ""},
      {"listen port 65535", [](Config& c) { c.ListenPort = 65535; }, ""},
      {"tls_listen empty host", [](Config& c) { c.TLSListen = ":8443"; }, ""},
      {"tls_listen v6", [](Config& c) { c.TLSListen = "[::]:443"; }, ""},
      {"tls_listen name", [](Config& c) { c.TLSListen = "relay.example.com:443"; }, ""},
      {"tls_listen without port", [](Config& c) { c.TLSListen = "relay.example.com"; },
       "config: tls_listen \"relay.example.com\": address relay.example.com: missing port in "
       "address"},
      {"tls_listen service name", [](Config& c) { c.TLSListen = ":https"; },
       "config: tls_listen \":https\": port out of range"},
      {"tls_listen port 0", [](Config& c) { c.TLSListen = ":0"; },
       "config: tls_listen \":0\": port out of range"},
      {"tls_listen port too big", [](Config& c) { c.TLSListen = ":65536"; },
       "config: tls_listen \":65536\": port out of range"},
      {"tls_listen signed port", [](Config& c) { c.TLSListen = ":+443"; },
       "config: tls_listen \":+443\": port out of range"},
      {"tls_listen empty port", [](Config& c) { c.TLSListen = "host:"; },
       "config: tls_listen \"host:\": port out of range"},
      {"tls_listen bare v6", [](Config& c) { c.TLSListen = "::1:443"; },
       "config: tls_listen \"::1:443\": address ::1:443: too many colons in address"},
      {"own service name capital", [](Config& c) { c.Services[0].Name = "Web"; },
       "config: own service name \"Web\" must be a DNS label (lowercase a-z, 0-9, -)"},
      {"own service name empty", [](Config& c) { c.Services[0].Name = ""; },
       "config: own service name \"\" must be a DNS label (lowercase a-z, 0-9, -)"},
      {"own service leading dash", [](Config& c) { c.Services[0].Name = "-web"; },
       "config: own service name \"-web\" must be a DNS label (lowercase a-z, 0-9, -)"},
      {"own service trailing dash", [](Config& c) { c.Services[0].Name = "web-"; },
       "config: own service name \"web-\" must be a DNS label (lowercase a-z, 0-9, -)"},
      {"own service underscore", [](Config& c) { c.Services[0].Name = "web_1"; },
       "config: own service name \"web_1\" must be a DNS label (lowercase a-z, 0-9, -)"},
      {"own service dot", [](Config& c) { c.Services[0].Name = "a.b"; },
       "config: own service name \"a.b\" must be a DNS label (lowercase a-z, 0-9, -)"},
      {"own service digits and dash", [](Config& c) { c.Services[0].Name = "a-1"; }, ""},
      {"own service one digit", [](Config& c) { c.Services[0].Name = "9"; }, ""},
      {"own service long name", [](Config& c) { c.Services[0].Name = std::string(300, 'a'); }, ""},
      {"own service proto upper", [](Config& c) { c.Services[0].Proto = "TCP"; },
       "config: own service \"web\" proto \"TCP\" must be tcp or udp"},
      {"own service proto empty", [](Config& c) { c.Services[0].Proto = ""; },
       "config: own service \"web\" proto \"\" must be tcp or udp"},
      {"own service udp", [](Config& c) { c.Services[0].Proto = "udp"; }, ""},
      {"own service port 0", [](Config& c) { c.Services[0].Port = 0; },
       "config: own service \"web\" port 0 out of range"},
      {"own service port 65536", [](Config& c) { c.Services[0].Port = 65536; },
       "config: own service \"web\" port 65536 out of range"},
      {"duplicate service names are allowed",
       [](Config& c) {
         // Only the name repeats; validateServices looks at one entry at a time, so nothing
         // notices.
         c.Services.push_back({"web", "udp", 81});
       },
       ""},
      {"relay rate", [](Config& c) { c.RelayRate = "10 MB"; }, ""},
      {"relay rate bad", [](Config& c) { c.RelayRate = "10K"; },
       "config: relay_rate: invalid byte rate \"10K\""},
      {"relay rate per peer overflow", [](Config& c) { c.RelayRatePerPeer = "8589934592GB"; },
       "config: relay_rate_per_peer: byte rate \"8589934592\" overflows"},
      {"relay rate checked before per peer",
       [](Config& c) {
         // Both rates are wrong, and the expected message names relay_rate, so RelayRate must be
         // parsed first.
         c.RelayRate = "x";
         c.RelayRatePerPeer = "y";
       },
       "config: relay_rate: invalid byte rate \"x\""},
      {"peer name empty", [](Config& c) { c.Peers[1].Name = ""; },
       "config: peer names must be unique and non-empty (\"\")"},
      {"peer name empty wins over bad key",
       [](Config& c) {
         // The empty key would fail as well; the expected text shows that the name is looked at
         // before the key is parsed.
         c.Peers[1].Name = "";
         c.Peers[1].PubKey = "";
       },
       "config: peer names must be unique and non-empty (\"\")"},
      {"peer pubkey empty", [](Config& c) { c.Peers[1].PubKey = ""; },
       "config: peer \"carol\" pubkey: identity: key must be 32 bytes, got 0"},
      {"peer pubkey bad base64", [](Config& c) { c.Peers[1].PubKey = "!"; },
       "config: peer \"carol\" pubkey: illegal base64 data at input byte 0"},
      {"peers share a key", [](Config& c) { c.Peers[1].PubKey = kBobPub; },
       "config: peers \"bob\" and \"carol\" have the same public key; the daemon indexes peers "
       "by key, so one would silently replace the other"},
      {"same key written differently (line break)",
       [](Config& c) { c.Peers[1].PubKey = std::string(kBobPub).insert(10, "\n"); },
       "config: peers \"bob\" and \"carol\" have the same public key; the daemon indexes peers "
       "by key, so one would silently replace the other"},
      {"same key reported before same name",
       [](Config& c) {
         // Key and name both repeat bob's. The key lookup runs before the insert into the set of
         // names, so the key message wins and prints "bob" twice.
         c.Peers[1].PubKey = kBobPub;
         c.Peers[1].Name = "bob";
       },
       "config: peers \"bob\" and \"bob\" have the same public key; the daemon indexes peers by "
       "key, so one would silently replace the other"},
      {"peer may share the node's own key", [](Config& c) { c.Peers[1].PubKey = kNodePub; }, ""},
      {"peer name equals node name in other case", [](Config& c) { c.Peers[0].Name = "ALPHA"; },
       "config: node name \"ALPHA\"" + kCollides},
      {"two peers with one name", [](Config& c) { c.Peers[1].Name = "Bob"; },
       "config: node name \"Bob\"" + kCollides},
      {"names compared with unicode lower-casing",
       [](Config& c) {
         // Both names lower-case to the same text. Folding ASCII letters alone would leave the two
         // first letters different and let the pair pass.
         c.Name = "\xc3\x84rger";           // Ärger
         c.Peers[1].Name = "\xc3\xa4RGER";  // äRGER
       },
       "config: node name \"\xc3\xa4RGER\"" + kCollides},
      {"endpoint host name", [](Config& c) { c.Peers[0].Endpoints = {"example.com:7000"}; },
       "config: peer bob endpoint \"example.com:7000\"" + kLiteral},
      {"endpoint without port", [](Config& c) { c.Peers[0].Endpoints = {"192.0.2.1"}; },
       "config: peer bob endpoint \"192.0.2.1\"" + kLiteral},
      {"endpoint v6 without brackets",
       [](Config& c) { c.Peers[0].Endpoints = {"2001:db8::1:7000"}; },
       "config: peer bob endpoint \"2001:db8::1:7000\"" + kLiteral},
      {"endpoint port too big", [](Config& c) { c.Peers[0].Endpoints = {"192.0.2.1:70000"}; },
       "config: peer bob endpoint \"192.0.2.1:70000\"" + kLiteral},
      {"second endpoint checked",
       [](Config& c) {
         // The first endpoint is good, so the error shows that the loop goes on to the second one.
         // Port 0 parses and is refused by its own check.
         c.Peers[0].Endpoints = {"192.0.2.1:7000", "192.0.2.1:0"};
       },
       "config: peer bob endpoint \"192.0.2.1:0\": port 0 is not a valid endpoint"},
      {"endpoint v4 unspecified", [](Config& c) { c.Peers[0].Endpoints = {"0.0.0.0:7000"}; },
       "config: peer bob endpoint \"0.0.0.0:7000\": the unspecified address is not reachable"},
      {"endpoint v6 unspecified", [](Config& c) { c.Peers[0].Endpoints = {"[::]:7000"}; },
       "config: peer bob endpoint \"[::]:7000\": the unspecified address is not reachable"},
      {"endpoint with zone", [](Config& c) { c.Peers[0].Endpoints = {"[fe80::1%eth0]:7000"}; },
       "config: peer bob endpoint \"[fe80::1%eth0]:7000\": zone \"eth0\" is local to this host "
       "and cannot be advertised to a peer"},
      {"unspecified with zone reports the zone",
       [](Config& c) { c.Peers[0].Endpoints = {"[::%lo]:7000"}; },
       "config: peer bob endpoint \"[::%lo]:7000\": zone \"lo\" is local to this host and cannot "
       "be advertised to a peer"},
      {"endpoint v4-mapped", [](Config& c) { c.Peers[0].Endpoints = {"[::ffff:192.0.2.1]:7000"}; },
       ""},
      {"endpoint v6", [](Config& c) { c.Peers[0].Endpoints = {"[2001:db8::1]:7000"}; }, ""},
      {"tls endpoint name", [](Config& c) { c.Peers[0].TLSEndpoint = "relay.example.com:443"; },
       ""},
      {"tls endpoint without port", [](Config& c) { c.Peers[0].TLSEndpoint = "relay.example.com"; },
       "config: peer bob tls_endpoint \"relay.example.com\": address relay.example.com: missing "
       "port in address"},
      {"tls endpoint service port",
       [](Config& c) { c.Peers[0].TLSEndpoint = "relay.example.com:https"; },
       "config: peer bob tls_endpoint \"relay.example.com:https\": port out of range"},
      {"peer service", [](Config& c) { c.Peers[0].Services[0].Name = "SSH"; },
       "config: peer bob service name \"SSH\" must be a DNS label (lowercase a-z, 0-9, -)"},
      {"peer service proto", [](Config& c) { c.Peers[0].Services[0].Proto = "icmp"; },
       "config: peer bob service \"ssh\" proto \"icmp\" must be tcp or udp"},
      {"peer service port", [](Config& c) { c.Peers[0].Services[0].Port = -22; },
       "config: peer bob service \"ssh\" port -22 out of range"},
      {"name with quotes is quoted Go-style",
       [](Config& c) {
         // The broken key is only there to get a message that holds the peer's name. Quote puts a
         // backslash before the quote mark and before the backslash in that name.
         c.Peers[0].PubKey = "x";
         c.Peers[0].Name = "b\"o\\b";
       },
       "config: peer \"b\\\"o\\\\b\" pubkey: illegal base64 data at input byte 0"},
      {"no peers", [](Config& c) { c.Peers.clear(); }, ""},
      {"node rules come before peer rules",
       [](Config& c) {
         // The peer has no name, yet the rate is reported, as the node's own settings are checked
         // before the loop over peers. "-5" parses as a number and is refused for being negative.
         c.Peers[0].Name = "";
         c.RelayRate = "-5";
       },
       "config: relay_rate: invalid byte rate \"-5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so one edit cannot leak into the next.
    Config cfg = ValidConfig();
    c.edit(cfg);
    base::Status s = cfg.Validate();
    if (c.want.empty()) {
      // The streamed part runs only when the check fails, so error() is not called on a success.
      EXPECT_TRUE(s.has_value()) << s.error().text();
    } else {
      // ASSERT leaves the whole test, so the cases after a failure here do not run. EXPECT would
      // go on to the next line, which reads an error that is not there.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.want);
    }
  }
}

// Validate() wraps an inner error with a prefix naming the field. These checks make sure that the
// inner error can still be reached and matched by its own text.
TEST(ValidateTest, WrappedErrorsStayInspectable) {
  Config c = ValidConfig();
  // MB is stripped first, then parseInt64 stops at the dot, so the inner message quotes "1.5".
  c.RelayRate = "1.5MB";
  base::Status s = c.Validate();
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->text(), "invalid byte rate \"1.5\"");

  // Starts again from a valid record, so that the short key is the only fault in it.
  c = ValidConfig();
  c.NetworkPSK = "QQ==";
  s = c.Validate();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Has("psk must be 32 bytes, got 1"));
}

TEST(ByteRateTest, Parses) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // "  0  " is trimmed to "0" and returns early, while "0KB" and "00" go through the parser. "-0"
  // passes because only values below zero are refused. 8589934591GB is the largest whole number of
  // GB: one more would be 2^63, past the int64_t range.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"  0  ", 0},
      {"\t0\n", 0},
      {"0KB", 0},
      {"0B", 0},
      {"1024", 1024},
      {"1024B", 1024},
      {"1024b", 1024},
      {"10kb", 10240},
      {"10 KB", 10240},
      {"10Kb", 10240},
      {" 10 kB ", 10240},
      {"+10KB", 10240},
      {"1MB", 1048576},
      {"10mb", 10485760},
      {"1GB", 1073741824},
      {"1gB", 1073741824},
      {"8589934591GB", 8589934591LL * 1073741824LL},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775807B", 9223372036854775807LL},
      {"\xc2\xa0"
       "5KB\xe3\x80\x80",
       5120},  // no-break space and ideographic space
      {"-0", 0},
      {"007", 7},
      {"00", 0},
  };
  for (const Case& c : cases) {
    // Quoted, since some inputs hold tabs, line breaks or nothing visible.
    SCOPED_TRACE(base::Quote(c.in));
    base::Result<int64_t> r = ParseByteRate(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// The text is compared in full because it shows which step refused the input: "invalid" comes from
// the number parser or the sign test, "overflows" from the check before the multiplication.
TEST(ByteRateTest, Rejects) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The quoted part is what remains after the unit is stripped: "10TB" loses only its B and leaves
  // "10T", while "10K" ends in no known unit and stays whole. 8589934592GB, 8796093022208MB and
  // 9007199254740992KB each come to exactly 2^63, the first value too large.
  // 99999999999999999999GB is invalid instead, as the number alone does not fit.
  const Case cases[] = {
      {"1.5MB", "invalid byte rate \"1.5\""},
      {"10K", "invalid byte rate \"10K\""},
      {"10M", "invalid byte rate \"10M\""},
      {"-5", "invalid byte rate \"-5\""},
      {"-5KB", "invalid byte rate \"-5\""},
      {"MB", "invalid byte rate \"\""},
      {"B", "invalid byte rate \"\""},
      {" KB ", "invalid byte rate \"\""},
      {"10MB/s", "invalid byte rate \"10MB/s\""},
      {"10 M B", "invalid byte rate \"10 M\""},
      {"1e3", "invalid byte rate \"1e3\""},
      {"0x10", "invalid byte rate \"0x10\""},
      {"1_000", "invalid byte rate \"1_000\""},
      {"10TB", "invalid byte rate \"10T\""},
      {"++1", "invalid byte rate \"++1\""},
      {"8589934592GB", "byte rate \"8589934592\" overflows"},
      {"8796093022208MB", "byte rate \"8796093022208\" overflows"},
      {"9007199254740992KB", "byte rate \"9007199254740992\" overflows"},
      {"9223372036854775808", "invalid byte rate \"9223372036854775808\""},
      {"99999999999999999999GB", "invalid byte rate \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<int64_t> r = ParseByteRate(c.in);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Calls the splitter alone, without the port check of validateHostPort, so "host:" and
// "host:https" succeed here though tls_listen refuses such ports.
TEST(SplitHostPortTest, SplitsLikeTheStandardSplitter) {
  struct Case {
    const char* in;
    // Null in the failing cases, where neither host nor port is compared.
    const char* host;
    const char* port;
    const char* err;  // null: success
  };
  // Empty input is the one failing case whose message has no "address" prefix, as there is nothing
  // to show. In "[a]:1]" the first closing bracket does stand before the last colon, so the host
  // is taken; the search from that colon on then finds the second bracket and refuses the text.
  const Case cases[] = {
      {"host:80", "host", "80", nullptr},
      {":8443", "", "8443", nullptr},
      {"1.2.3.4:7000", "1.2.3.4", "7000", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", nullptr},
      {"[]:1", "", "1", nullptr},
      {"host:", "host", "", nullptr},
      {"host:https", "host", "https", nullptr},
      {"", nullptr, nullptr, "missing port in address"},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:443", nullptr, nullptr, "address ::1:443: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:443", nullptr, nullptr, "address [::1]x:443: missing port in address"},
      {"[::1]:443:1", nullptr, nullptr, "address [::1]:443:1: too many colons in address"},
      {"[::1:443", nullptr, nullptr, "address [::1:443: missing ']' in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"a]b:1", nullptr, nullptr, "address a]b:1: unexpected ']' in address"},
      {"[a]:1]", nullptr, nullptr, "address [a]:1]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Start values that no case expects, so a success that fails to write one of them is noticed,
    // even where the expected host is empty, as in ":8443".
    std::string host = "unchanged", port = "unchanged";
    base::Status s = SplitHostPort(c.in, host, port);
    if (c.err == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

// Validate() compares node names by their LowerName form, so a letter that is not folded here
// would let two names that differ only in case stand side by side.
TEST(LowerNameTest, FullUnicodeLowerCasing) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The result may differ in length from the input: the Kelvin sign shrinks from three bytes to
  // one, and an invalid byte grows from one to three. Text without case comes back unchanged.
  const Case cases[] = {
      {"", ""},
      {"Alpha-1", "alpha-1"},
      {"\xc3\x84RGER", "\xc3\xa4rger"},  // ÄRGER
      {"\xce\xa3\xce\x99\xce\x93\xce\x9c\xce\x91",
       "\xcf\x83\xce\xb9\xce\xb3\xce\xbc\xce\xb1"},              // ΣΙΓΜΑ
      {"\xd0\x96", "\xd0\xb6"},                                  // Ж
      {"\xe2\x84\xaa", "k"},                                     // Kelvin sign
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                  // Deseret capital long I
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // no case
      {"A\xffZ", "a\xef\xbf\xbdz"},                              // invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    EXPECT_EQ(LowerName(c.in), c.want);
  }
}

}  // namespace
}  // namespace veln::config
