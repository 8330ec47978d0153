/*
 * Checks the text Render makes from a status snapshot, by exact lines and by structure. sample()
 * supplies a fixed two-peer snapshot, and parse() splits a page into families while gathering
 * layout faults in a string the tests expect to stay empty. Render is called directly, so no
 * server or socket is involved. The last test hands a page to promtool through a temporary file
 * and is skipped where that tool is not installed.
 */
#include "metrics/prometheus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <fstream>
#include <vector>

#include "base/subprocess.h"
#include "testing/temp_dir.h"

namespace veln::metrics {
namespace {

using std::chrono::seconds;

TEST(PrometheusTest, LabelValuesAreEscaped) {
  // A \x escape swallows every hex digit after it, so the literals break off before "byte";
  // joined, its b would be read as part of the number.
  const struct {
    std::string in, want;
  } cases[] = {
      {"alpha", "alpha"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"two\nlines", "two\\nlines"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},           // UTF-8 stays
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},  // not UTF-8: U+FFFD
      {"relay(r\"}\n)", "relay(r\\\"}\\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
}

// One peer is up with traffic; the other is still handshaking and leaves its ages, path and
// counters at their defaults. No peer is down, so that state must show up as a zero count.
status::Status sample() {
  status::Status s;
  s.node.mapped_endpoint = "198.51.100.7:41641";
  s.node.mac1_drops = 3;
  // The largest unsigned 64-bit value: printed as signed it would become -1, and a trip through a
  // double would round it up to ...616.
  s.node.stale_index_drops = 18446744073709551615ULL;
  status::PeerStatus a;
  a.name = "alpha";
  a.overlay = "fd00::a";
  a.pubkey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  a.state = "up";
  a.session_age = seconds(41);
  // A fraction of a second must survive as 2.5, while the whole 41 seconds above print without a
  // decimal point.
  a.last_recv_age = std::chrono::milliseconds(2500);
  a.endpoint = "[2001:db8::1]:7000";
  a.path = "relay(hub)";
  a.tx_pkts = 10;
  a.rx_bytes = 1400;
  status::PeerStatus b;
  b.name = "b\"ad\nname";
  b.state = "handshaking";
  // The order matters: the promtool test reaches the peer with the awkward name as peers[1].
  s.peers = {a, b};
  return s;
}

// The exposition split into families: each family's TYPE, and the samples that follow it.
struct family {
  std::string type;
  bool help = false;
  std::vector<std::string> samples;
};

// Every TYPE line and sample must match the name from the latest HELP line, kept in current. A
// mismatch is appended to fault and parsing goes on, so one run reports all of them.
std::map<std::string, family> parse(const std::string& text, std::string& fault) {
  std::map<std::string, family> out;
  std::string current;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts after the 7 characters of the prefix and ends at the next space: for "#
      // HELP veln_peers ..." that space is at 17, which gives 10 characters.
      current = line.substr(7, line.find(' ', 7) - 7);
      // Has to come before out[current] below, which creates the entry and would make every family
      // look repeated.
      if (out.contains(current)) fault += "family twice: " + current + "\n";
      out[current].help = true;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      if (name != current) fault += "TYPE without HELP first: " + name + "\n";
      out[current].type = line.substr(line.rfind(' ') + 1);
    } else {
      // A labelled sample's name ends at the brace, an unlabelled one's at the space before its
      // value.
      const std::string name = line.substr(0, line.find_first_of("{ "));
      if (name != current) fault += "sample outside its family: " + line + "\n";
      out[current].samples.push_back(line);
    }
  }
  return out;
}

TEST(PrometheusTest, EveryFamilyIsDeclaredOnceAndNamedForItsType) {
  std::string fault;
  const auto families = parse(Render(sample(), "v9.9.9"), fault);
  EXPECT_EQ(fault, "");
  for (const auto& [name, f] : families) {
    EXPECT_TRUE(f.help) << name;
    // Holds Render to leaving out a family without samples, headers included.
    EXPECT_FALSE(f.samples.empty()) << name;
    EXPECT_EQ(name.rfind("veln_", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos)
        << name;
    // Checked in both directions: a counter without the suffix fails, and so does a gauge that has
    // it.
    const bool total = name.ends_with("_total");
    if (f.type == "counter") {
      EXPECT_TRUE(total) << name;
    } else {
      EXPECT_EQ(f.type, "gauge") << name;
      EXPECT_FALSE(total) << name;
    }
  }
  // The loop above would pass on an empty page; these lookups make sure a peer family and a node
  // family were really there.
  EXPECT_TRUE(families.contains("veln_peer_tx_packets_total"));
  EXPECT_TRUE(families.contains("veln_handshake_rate_drops_total"));
}

TEST(PrometheusTest, SamplesCarryTheSnapshot) {
  const std::string text = Render(sample(), "v9.9.9");
  // The second peer's label as it must stand in the page: the quote and the line feed each turn
  // into a backslash and one character.
  const std::string bad = "peer=\"b\\\"ad\\nname\"";
  for (const std::string& want : {
           std::string("veln_node_info{version=\"v9.9.9\",mapped_endpoint=\"198.51.100.7:41641\"} 1"),
           std::string("veln_mac1_drops_total 3"),
           std::string("veln_replay_drops_total 0"),
           std::string("veln_stale_index_drops_total 18446744073709551615"),
           std::string("veln_peers{state=\"up\"} 1"),
           std::string("veln_peers{state=\"handshaking\"} 1"),
           std::string("veln_peers{state=\"down\"} 0"),
           std::string("veln_peer_info{peer=\"alpha\",overlay=\"fd00::a\",pubkey=\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",endpoint=\"[2001:db8::1]:7000\"} 1"),
           std::string("veln_peer_state{peer=\"alpha\",state=\"up\"} 1"),
           std::string("veln_peer_state{peer=\"alpha\",state=\"down\"} 0"),
           "veln_peer_state{" + bad + ",state=\"handshaking\"} 1",
           "veln_peer_state{" + bad + ",state=\"up\"} 0",
           std::string("veln_peer_path{peer=\"alpha\",path=\"relay(hub)\"} 1"),
           std::string("veln_peer_session_age_seconds{peer=\"alpha\"} 41"),
           std::string("veln_peer_last_receive_age_seconds{peer=\"alpha\"} 2.5"),
           std::string("veln_peer_tx_packets_total{peer=\"alpha\"} 10"),
           std::string("veln_peer_rx_bytes_total{peer=\"alpha\"} 1400"),
           "veln_peer_tx_packets_total{" + bad + "} 0",
       }) {
    // The line feeds on both sides force a whole-line match; without the last one, a wanted value
    // of 1 would also be found in 10.
    EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << want << "\n" << text;
  }
  // The handshaking peer has no path, no session and never sent a frame: no sample claims one.
  for (const std::string family : {"veln_peer_path", "veln_peer_session_age_seconds",
                                    "veln_peer_last_receive_age_seconds"}) {
    // The pattern stops before the closing brace, so it also catches a sample that has further
    // labels after the peer.
    EXPECT_EQ(text.find(family + "{" + bad), std::string::npos) << family;
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST(PrometheusTest, WithoutPeersOnlyNodeFamiliesRemain) {
  std::string fault;
  const auto families = parse(Render(status::Status{}, "v1"), fault);
  EXPECT_EQ(fault, "");
  for (const auto& [name, f] : families) {
    // The trailing underscore keeps veln_peers, a node family, out of this check.
    EXPECT_EQ(name.rfind("veln_peer_", 0), std::string::npos) << name;
  }
  ASSERT_TRUE(families.contains("veln_peers"));
  // One sample for each of up, handshaking and down, present even when all are zero.
  EXPECT_EQ(families.at("veln_peers").samples.size(), 3u);
  // An unset mapped endpoint keeps its label with an empty value.
  EXPECT_EQ(families.at("veln_node_info").samples,
            std::vector<std::string>{"veln_node_info{version=\"v1\",mapped_endpoint=\"\"} 1"});
}

TEST(PrometheusTest, NoValueCanBreakItsLine) {
  // Every line is a comment or a sample; a raw line feed in a label value would make a line that
  // is neither.
  const std::string text = Render(sample(), "v\n1");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Left unescaped, the version "v\n1" would leave a line starting with 1", which matches none
    // of the three prefixes.
    EXPECT_TRUE(line.rfind("# HELP veln_", 0) == 0 || line.rfind("# TYPE veln_", 0) == 0 ||
                line.rfind("veln_", 0) == 0)
        << line;
  }
}

// The reference parser and linter, where the prometheus package is installed: the escaped
// names, the invalid UTF-8 and the family layout must all pass.
TEST(PrometheusTest, PromtoolAcceptsTheExposition) {
  if (!base::LookPath("promtool")) GTEST_SKIP() << "promtool not installed";
  veln::testing::TempDir dir("veln-metrics");
  status::Status s = sample();
  // Together with the quote and line feed already in the name, one label now covers every kind of
  // byte that needs replacing or escaping.
  s.peers[1].name += "\xff\\";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // promtool opens the file.
  std::ofstream(dir.Sub("page.prom")) << Render(s, "v9.9.9");
  // promtool reads the page from its standard input.
  base::ProcessResult r = base::RunProcess(
      {.program = "sh",
       .args = {"-c", "exec promtool check metrics <\"$1\"", "sh", dir.Sub("page.prom")}});
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful status.
  EXPECT_TRUE(r.status.has_value()) << r.status.error().text() << "\n" << r.output;
}

}  // namespace
}  // namespace veln::metrics
