// The status snapshot and the join-candidate records that the daemon serves on its control
// socket and velnctl reads, with their JSON forms.
//
// The records are plain values: the peer manager fills them under its own lock and hands out
// copies, so the control server encodes them after every lock is released. Nothing here keeps
// state or takes a lock; every function may be called from any thread.
//
// JSON forms (one line, no trailing line feed; the control server adds it):
//
//   Status:   {"node":{NodeStatus},"peers":[PeerStatus,...]}   "peers" is [] when empty
//   NodeStatus keys, in order: "mapped_endpoint" (left out when empty), "mac1_drops",
//     "replay_drops", "sig_drops", "relay_drops", "relay_throttle_drops", "stale_index_drops",
//     "handshake_rate_drops"
//   PeerStatus keys, in order: "name", "overlay", "pubkey", "state", "session_age",
//     "endpoint", "last_recv_age", "path" (left out when empty), "tx_pkts", "tx_bytes",
//     "rx_pkts", "rx_bytes", "tx_drops", "rx_drops", "acl_drops", "tx_clamped", "health" (left
//     out when empty), "last_handshake_age", "candidates" (an array of strings, [] when empty)
//   PeerDetail: the PeerStatus keys, then "endpoints" (array of {"endpoint","source","age"})
//     and "path_history" (array of {"age","from","to","endpoint","reason"}, oldest first)
//   NatReport: {"listen_port","observed":[{"endpoint","scope","age"}],"local":[...],
//     "mapped_endpoint" (left out when empty)}
//   CandidateStatus: {"name","pubkey","overlay","introducers":[...]}; a candidate list is an
//     array of these ([] when empty) and "introducers" is always an array.
//
// Durations are integers counting nanoseconds; counters are unsigned integers. Inside strings
// the characters <, > and & are written as \u003c, \u003e and \u0026 so a reply pasted into a
// web page or a log viewer cannot open markup; bytes that are not valid UTF-8 are written as
// U+FFFD.
//
// Decoding (velnctl's side) accepts what the encoder writes and is lenient the way a reader of
// a newer daemon must be: members it does not know are ignored, missing members and nulls read
// as zero/empty. A member of the wrong JSON type, a negative or fractional counter, or text that
// is not JSON is an error, never an exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veln::status {

// Node-wide values.
struct NodeStatus {
  // Public endpoint obtained by router port mapping, as IP:port; empty without one.
  std::string mapped_endpoint{};
  uint64_t mac1_drops = 0;            // handshakes dropped for a bad mac1
  uint64_t replay_drops = 0;          // duplicate or replayed initiations
  uint64_t sig_drops = 0;             // counted signature drops
  uint64_t relay_drops = 0;           // messages refused for lack of relay rate
  uint64_t relay_throttle_drops = 0;  // relayed non-data messages refused as repeats
  uint64_t stale_index_drops = 0;     // data frames for indices without a session
  uint64_t handshake_rate_drops = 0;  // handshake messages over the per-source or overall rate

  bool operator==(const NodeStatus&) const = default;
};

// One configured peer.
struct PeerStatus {
  std::string name{};     // configured name
  std::string overlay{};  // overlay address, standard IPv6 text
  std::string pubkey{};   // 44-character base64 key text
  std::string state{};    // "up", "handshaking" or "down"
  // Time since the current session was installed; 0 when not up.
  std::chrono::nanoseconds session_age{0};
  // Direct endpoint as IP:port (IPv6 in brackets); empty when none is known.
  std::string endpoint{};
  // Time since the last authenticated frame; 0 when none ever arrived.
  std::chrono::nanoseconds last_recv_age{0};
  // "direct", "tls" or "relay(<name>)"; set only when up.
  std::string path{};
  uint64_t tx_pkts = 0;     // packets sent
  uint64_t tx_bytes = 0;    // inner bytes sent
  uint64_t rx_pkts = 0;     // packets delivered
  uint64_t rx_bytes = 0;    // inner bytes delivered
  uint64_t tx_drops = 0;    // dropped on send (no session, seal failure)
  uint64_t rx_drops = 0;    // dropped on receive (decrypt failure, spoofed source, ...)
  uint64_t acl_drops = 0;   // refused by service access control
  uint64_t tx_clamped = 0;  // oversized packets refused on relayed or stream-link paths
  // How the path is doing: "ok" (up, and frames come back), "quiet" (up, but nothing
  // authenticated came back for a while although this node sent), "none" (no session). Empty
  // from a daemon that does not say.
  std::string health{};
  // Time since the last handshake with the peer completed (either end's); 0 when none did.
  std::chrono::nanoseconds last_handshake_age{0};
  // The endpoints this node would try for the peer (its candidate table), as IP:port.
  std::vector<std::string> candidates{};
  // The round trip of the last handshake this node initiated (0 before the first).
  std::chrono::nanoseconds rtt{0};

  bool operator==(const PeerStatus&) const = default;
};

// The snapshot: node values and one entry per configured peer, sorted by name (bytewise).
struct Status {
  NodeStatus node;
  std::vector<PeerStatus> peers{};

  bool operator==(const Status&) const = default;
};

// One join candidate as shown to the operator.
struct CandidateStatus {
  std::string name{};     // sanitized name from the latest accepted vouch
  std::string pubkey{};   // subject's key text
  std::string overlay{};  // subject's overlay address
  // For each introducer: its configured peer name, or its key text; sorted bytewise.
  std::vector<std::string> introducers{};

  bool operator==(const CandidateStatus&) const = default;
};

// One candidate endpoint of a peer as the endpoint table holds it.
struct CandidateEndpoint {
  std::string endpoint{};  // IP:port
  // Where it came from: "configured", "advertised", "remembered" or "confirmed".
  std::string source{};
  std::chrono::nanoseconds age{0};  // time since it was last added or confirmed
  bool operator==(const CandidateEndpoint&) const = default;
};

// One change of a peer's path, or of its direct endpoint.
struct PathChange {
  std::chrono::nanoseconds age{0};  // time since the change
  std::string from{};               // path word before ("direct", "tls", "relay(<name>)")
  std::string to{};                 // path word after
  std::string endpoint{};           // the direct endpoint after the change; empty off direct
  std::string reason{};             // what made it, e.g. "relayed frame", "link closed"
  bool operator==(const PathChange&) const = default;
};

// One peer in detail: the status entry with the endpoint table's view and the path history.
struct PeerDetail {
  PeerStatus peer;
  std::vector<CandidateEndpoint> endpoints{};  // in trial order
  std::vector<PathChange> path_history{};      // oldest first
  bool operator==(const PeerDetail&) const = default;
};

// One endpoint of this node as a peer reported it.
struct ObservedStatus {
  std::string endpoint{};           // IP:port
  std::string scope{};              // "public" or "private"
  std::chrono::nanoseconds age{0};  // time since it was last reported
  bool operator==(const ObservedStatus&) const = default;
};

// What this node knows of its own endpoints: how peers see it, its local endpoints and its
// router port mapping.
struct NatReport {
  uint16_t listen_port = 0;
  std::vector<ObservedStatus> observed{};
  std::vector<std::string> local{};  // local LAN endpoints (IP:port)
  std::string mapped_endpoint{};     // empty without a port mapping
  bool operator==(const NatReport&) const = default;
};

// The one-line reading of a NatReport, without the port-mapping part (NatMappingLine):
//   "no endpoint reported by peers yet"      nothing observed
//   "no NAT seen"                            an observed endpoint is one of the local ones
//   "the NAT keeps the port"                 every public observed endpoint has listen_port
//   "the NAT changes the port per destination"  public observed endpoints differ in port
//   "the NAT changes the port"               one public port, not the listen port
//   "only private endpoints reported"        no public observed endpoint
std::string NatVerdict(const NatReport& r);
// "port mapping: <endpoint>" or "port mapping: none".
std::string NatMappingLine(const NatReport& r);

// One line of JSON, without a line feed.
std::string EncodeStatus(const Status& s);
std::string EncodeCandidates(const std::vector<CandidateStatus>& list);

std::string EncodePeerDetail(const PeerDetail& d);
std::string EncodeNatReport(const NatReport& r);

// Errors start with "status: " ("status: invalid JSON: ...", "status: \"peers\" must be an
// array", "status: \"tx_pkts\" must be an unsigned integer").
base::Result<Status> DecodeStatus(std::string_view json);
base::Result<std::vector<CandidateStatus>> DecodeCandidates(std::string_view json);
base::Result<PeerDetail> DecodePeerDetail(std::string_view json);
base::Result<NatReport> DecodeNatReport(std::string_view json);

}  // namespace veln::status
