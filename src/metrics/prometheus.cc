/*
 * Renders one status snapshot as Prometheus text. Render walks a fixed sequence of families, and
 * for each hands the writer a callback that emits samples from the node or peer fields. The writer
 * appends everything to one string and remembers the current family name, so Sample belongs inside
 * a Family callback. Families left without samples disappear, headers included, which lets
 * callbacks simply skip peers that have no value. Label values and help text go through the same
 * escaping routine.
 */
#include "metrics/prometheus.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/utf8.h"

namespace veln::metrics {
namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The order here is the order of the state samples in the output. A peer whose state is not in
// this list is counted nowhere in veln_peers and gets 0 for each state in veln_peer_state.
constexpr std::array<std::string_view, 3> kStates = {"up", "handshaking", "down"};

// Valid UTF-8, with the given characters written as backslash escapes.
std::string escape(std::string_view v, bool quote) {
  std::string out;
  // A lower bound only: each escaped character adds a byte, so the string may still grow.
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    size_t width = 1;
    const char32_t r = config::DecodeRune(v, i, width);
    // Advances by the whole decoded character, so the comparisons below see code points and not
    // single bytes of a longer sequence.
    i += width;
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '"' && quote) {
      out += "\\\"";
    } else {
      config::AppendRune(out, r);
    }
  }
  return out;
}

// Prints fractional seconds in the shortest form that reads back to the same double, independent
// of locale: 1,500,000,000 ns gives "1.5" and 0 ns gives "0".
std::string seconds(std::chrono::nanoseconds d) {
  std::array<char, 32> buf;
  const double s = std::chrono::duration<double>(d).count();
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), s);
  (void)ec;  // 32 characters hold every double
  // to_chars writes no terminating NUL, so the end pointer sets the length.
  return std::string(buf.data(), end);
}

// Writes one family: its HELP and TYPE lines, then the samples `add` produces. A family that
// gets no sample is taken back out.
class writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help,
              const std::function<void()>& add) {
    const size_t start = out_.size();
    // Help text keeps its double quotes: the format escapes only backslash and line feed there,
    // while quoted label values need all three.
    out_ += base::StrCat("# HELP ", name, " ", escape(help, false), "\n# TYPE ", name, " ", type,
                         "\n");
    const size_t header = out_.size();
    // Must be set before add() runs, because Sample starts each line with it. Only a view is kept,
    // so the caller's name has to outlive the callback.
    name_ = name;
    add();
    // An unchanged size means add() wrote nothing. Cutting back to start removes just this
    // family's two header lines and leaves earlier families intact.
    if (out_.size() == header) out_.resize(start);
  }
  void Sample(Labels labels, std::string_view value) {
    out_ += name_;
    // Without labels the braces are left out too, giving "name 5"; with one label the line reads
    // name{peer="alpha"} 5.
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        // Label names are written as they are, so they must already be valid Prometheus names;
        // only the value is escaped.
        out_ += base::StrCat(k, "=\"", EscapeLabelValue(v), "\"");
      }
      out_ += '}';
    }
    out_ += base::StrCat(" ", value, "\n");
  }
  // Integers are printed digit for digit, without passing through a double that would round counts
  // above 2^53. Plain int arguments such as 1 also land on this overload.
  void Sample(Labels labels, uint64_t value) { Sample(labels, std::to_string(value)); }
  // Moves the text out, so call it once, after the last family.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

// One counter family and the field of a node's or a peer's status it reads.
template <typename Of>
struct counter {
  std::string_view name;
  std::string_view help;
  // A pointer to member lets one loop serve a whole table; the field must be exactly uint64_t.
  uint64_t Of::*field;
};

// Adding a row is enough to export another node counter, since Render loops over the table. Rows
// appear in the output in this order.
constexpr counter<status::NodeStatus> kNodeCounters[] = {
    {"veln_mac1_drops_total", "Handshake messages dropped for a bad mac1.",
     &status::NodeStatus::mac1_drops},
    {"veln_replay_drops_total", "Duplicate or replayed handshake initiations dropped.",
     &status::NodeStatus::replay_drops},
    {"veln_sig_drops_total", "Signed statements dropped for a bad or missing signature.",
     &status::NodeStatus::sig_drops},
    {"veln_relay_rate_drops_total", "Messages this node refused to relay for lack of relay rate.",
     &status::NodeStatus::relay_drops},
    {"veln_relay_throttle_drops_total",
     "Relayed non-data messages refused as repeats within the relay spacing.",
     &status::NodeStatus::relay_throttle_drops},
    {"veln_stale_index_drops_total", "Data frames for receiver indices without a session.",
     &status::NodeStatus::stale_index_drops},
    {"veln_handshake_rate_drops_total",
     "Handshake messages dropped over the per-source or overall handshake rate.",
     &status::NodeStatus::handshake_rate_drops},
};

constexpr counter<status::PeerStatus> kPeerCounters[] = {
    {"veln_peer_tx_packets_total", "Packets sent to the peer.", &status::PeerStatus::tx_pkts},
    {"veln_peer_tx_bytes_total", "Inner bytes sent to the peer.", &status::PeerStatus::tx_bytes},
    {"veln_peer_rx_packets_total", "Packets from the peer delivered to the interface.",
     &status::PeerStatus::rx_pkts},
    {"veln_peer_rx_bytes_total", "Inner bytes from the peer delivered to the interface.",
     &status::PeerStatus::rx_bytes},
    {"veln_peer_tx_drops_total", "Packets for the peer dropped on send (no session, seal failure).",
     &status::PeerStatus::tx_drops},
    {"veln_peer_rx_drops_total",
     "Frames or packets from the peer dropped on receive (decrypt failure, spoofed source, not "
     "addressed here).",
     &status::PeerStatus::rx_drops},
    {"veln_peer_acl_drops_total", "Packets from the peer refused by service access control.",
     &status::PeerStatus::acl_drops},
    {"veln_peer_tx_clamped_total",
     "Oversized packets for the peer refused on relayed or stream-link paths.",
     &status::PeerStatus::tx_clamped},
};

}  // namespace

std::string EscapeLabelValue(std::string_view v) { return escape(v, true); }

// Nothing is kept between calls: the result depends only on the two arguments.
std::string Render(const status::Status& s, std::string_view version) {
  writer w;
  w.Family("veln_node_info", "gauge",
           "The running daemon: its version and the public endpoint obtained by router port "
           "mapping (empty without one).",
           [&] { w.Sample({{"version", version}, {"mapped_endpoint", s.node.mapped_endpoint}}, 1); });
  for (const auto& c : kNodeCounters) {
    // Member access binds tighter than .*, so this reads the field of s.node that c.field selects.
    // Node counters carry no labels and appear even at zero.
    w.Family(c.name, "counter", c.help, [&] { w.Sample({}, s.node.*c.field); });
  }
  // Emits one sample per state even when the count is zero, so this family remains with no peers
  // configured, while the per-peer families below vanish.
  w.Family("veln_peers", "gauge", "Configured peers by state.", [&] {
    for (std::string_view state : kStates) {
      uint64_t n = 0;
      for (const status::PeerStatus& p : s.peers) n += p.state == state ? 1 : 0;
      w.Sample({{"state", state}}, n);
    }
  });

  const std::vector<status::PeerStatus>& peers = s.peers;
  w.Family("veln_peer_info", "gauge",
           "A configured peer: its overlay address, public key and direct endpoint (empty when "
           "none is known).",
           [&] {
             for (const status::PeerStatus& p : peers) {
               w.Sample({{"peer", p.name},
                         {"overlay", p.overlay},
                         {"pubkey", p.pubkey},
                         {"endpoint", p.endpoint}},
                        1);
             }
           });
  w.Family("veln_peer_state", "gauge",
           "1 for the peer's current state (up: has a session; handshaking: an initiation is "
           "outstanding; down: neither), 0 for the others.",
           [&] {
             for (const status::PeerStatus& p : peers) {
               for (std::string_view state : kStates) {
                 // Each peer gets three samples, so a change of state shows as one series falling
                 // to 0 and another rising to 1. An up peer yields 1, 0, 0.
                 w.Sample({{"peer", p.name}, {"state", state}}, p.state == state ? 1 : 0);
               }
             }
           });
  w.Family("veln_peer_path", "gauge",
           "1 for the path an up peer's packets take: direct, tls, or relay(<relay name>).", [&] {
             for (const status::PeerStatus& p : peers) {
               if (!p.path.empty()) w.Sample({{"peer", p.name}, {"path", p.path}}, 1);
             }
           });
  w.Family("veln_peer_session_age_seconds", "gauge",
           "Time since the peer's current session was installed by its last completed "
           "handshake; up peers only.",
           [&] {
             for (const status::PeerStatus& p : peers) {
               if (p.state == "up") w.Sample({{"peer", p.name}}, seconds(p.session_age));
             }
           });
  w.Family("veln_peer_rtt_seconds", "gauge",
           "Round trip of the last handshake this node initiated with the peer; peers without "
           "one are left out.",
           [&] {
             for (const status::PeerStatus& p : peers) {
               // Zero stands for no measurement. The peer's state is not consulted, so a peer that
               // is down still reports a positive value.
               if (p.rtt.count() > 0) w.Sample({{"peer", p.name}}, seconds(p.rtt));
             }
           });
  w.Family("veln_peer_last_receive_age_seconds", "gauge",
           "Time since the last authenticated frame from the peer; peers that never sent one "
           "are left out.",
           [&] {
             for (const status::PeerStatus& p : peers) {
               // A zero age is ambiguous: for an up peer it is reported as 0, for other peers it
               // counts as never received and is skipped.
               if (p.state == "up" || p.last_recv_age.count() > 0) {
                 w.Sample({{"peer", p.name}}, seconds(p.last_recv_age));
               }
             }
           });
  for (const auto& c : kPeerCounters) {
    w.Family(c.name, "counter", c.help, [&] {
      // The peer name is the only label, so two peers sharing a name would produce the same series
      // twice.
      for (const status::PeerStatus& p : peers) w.Sample({{"peer", p.name}}, p.*c.field);
    });
  }
  return w.Take();
}

}  // namespace veln::metrics
