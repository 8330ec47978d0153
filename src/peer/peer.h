// The manager's record of one configured peer, the stream-link interface it sends through, and
// the small `source` value that says how an outer message arrived.
//
// A Peer is owned by its Manager (held through a unique_ptr, so its address is stable while the
// peer is configured) and every field is guarded by the manager's lock: only code that holds it
// (the manager's ...Locked methods) reads or writes a Peer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/tai64n.h"
#include "identity/keys.h"
#include "noiseik/handshake.h"
#include "peer/ipv6.h"
#include "session/session.h"

namespace veln::peer {

// A stream link (a TLS connection to a peer) as the manager sees it. The manager calls Send while
// holding its lock, so Send must not wait for the network (the daemon's links queue the frame
// for a writer task of their own) and must never call back into the manager.
class Sender {
 public:
  virtual ~Sender() = default;
  // Writes one frame holding one outer message.
  virtual base::Status Send(std::span<const uint8_t> frame) = 0;
  // Called under the manager's lock each time a handshake or data frame from a configured peer
  // is authenticated over this link (the daemon closes accepted links that never carry one).
  // Must be cheap and must not call back into the manager.
  virtual void Authenticated() {}
};

// A link that can also be closed. When a Send on such a link fails, the manager closes it and
// falls back to the peer's other paths; a plain Sender is only forgotten.
class ClosableSender : public Sender {
 public:
  // Must not call back into the manager (the manager holds its lock).
  virtual void Close() = 0;
};

// Links are shared between the daemon (which reads them and closes them at shutdown) and the
// manager (which sends on them); they are compared by object identity.
using Link = std::shared_ptr<Sender>;

// The point in time that stands for "never" in the time fields below.
inline constexpr base::MonoTime kNever{};

// A peer's path history keeps this many changes, the newest last.
inline constexpr size_t kPathHistory = 8;

// One change of a peer's path (or of its direct endpoint), kept for the operator.
struct pathChange {
  base::MonoTime at;
  std::string from;         // path word before
  std::string to;           // path word after
  base::AddrPort endpoint;  // the direct endpoint after; invalid off the direct path
  const char* reason;       // a static text: what made the change
};

struct Peer {
  std::string name;          // configured name
  identity::PublicKey key;   // static key; the key of the manager's peer map
  IPv6Bytes overlay{};       // overlay address derived from key; the key of the route map
  base::AddrPort endpoint;   // where direct datagrams go; invalid when none is known
  // The endpoint last confirmed to the endpoint table (authenticated frames came from it); the
  // table hears again only when frames come from another one.
  base::AddrPort confirmed;
  std::string tls_endpoint;  // configured stream-link address; empty when none

  std::unique_ptr<session::Session> sess;  // current session: sends and receives
  std::unique_ptr<session::Session> prev;  // the one sess replaced: receives only
  // The one prev replaced, kept while the peer still sends on it: after two handshakes crossed,
  // the peer may send on this node's previous session while this node sends on its current
  // one, and a renewal must not cut that direction off. It goes at the next installation, or
  // once nothing arrived on it for kRetiredQuiet.
  std::unique_ptr<session::Session> older;
  // Last authenticated frame received on sess, prev and older; kNever for none yet.
  base::MonoTime sess_recv = kNever;
  base::MonoTime prev_recv = kNever;
  base::MonoTime older_recv = kNever;
  // Whether sess was made by answering the peer's initiation (it renews kRekeySpread later).
  bool sess_answered = false;
  // A session made by answering the peer's initiation, not yet used by the peer. It receives
  // only; the first authenticated frame on it makes it sess. Until then this node keeps sending
  // on sess and keeps the endpoint, so a replayed initiation (which anyone who captured one can
  // send, and which passes the replay test after a restart) cannot take the session or the
  // path away, and a response the initiator ignored leaves nothing that cannot be read.
  std::unique_ptr<session::Session> next;
  std::optional<noiseik::Handshake> hs;    // own initiation awaiting its response
  uint32_t hs_index = 0;                   // local index of hs; 0 when none
  base::MonoTime hs_sent = kNever;         // when hs was made
  bool hs_resent = false;                  // a copy of hs's initiation went out later
  // The round trip of the last handshake this node initiated whose initiation went out once:
  // from sending it to the response (0 before the first).
  base::Duration rtt{0};
  base::Duration hs_jitter{};              // taken off the retry interval of hs
  uint32_t hs_unanswered = 0;  // initiations made since the peer last sent an authenticated frame
  std::vector<uint8_t> last_init;          // the last initiation made, without mac1
  base::Tai64n last_init_stamp{};          // newest initiation stamp accepted from the peer

  base::MonoTime last_send = kNever;      // last frame sent in a session
  base::MonoTime last_recv = kNever;      // last authenticated frame received
  // Last authenticated frame that came the peer's own way: over its current path (directly, over
  // its link, or through its relay). A path is fresh by this time, not by last_recv: frames
  // that come another way prove the peer alive, not its path.
  base::MonoTime path_recv = kNever;
  base::MonoTime session_since = kNever;  // when sess was installed
  // The first packet sent since the last authenticated frame arrived (kNever, or not after
  // last_recv, when the peer has answered everything sent), and when the path was last probed
  // because nothing came back.
  base::MonoTime unanswered_since = kNever;
  base::MonoTime last_probe = kNever;
  // The prompt observed-endpoint report: the endpoint it is about (invalid until a session's
  // first report, so every new session reports), when it is next due (kNever: not due), when
  // it was last sent and how many were sent for this endpoint.
  base::AddrPort reported_ep;
  base::MonoTime report_at = kNever;
  base::MonoTime report_last = kNever;
  int report_tries = 0;
  base::MonoTime last_handshake = kNever;  // when a session was last installed (kept when lost)

  Peer* relay_via = nullptr;  // the peer this one is reached through, when relayed
  // last_recv when a silence of kStaleAfter was last reported (a lost relayed path, or a stale
  // session whose new handshake a probe had already started): one line per silence.
  base::MonoTime silence_reported_at = kNever;
  Link link;                  // stream link in use, when any
  // The last kPathHistory path changes, oldest first (notePathLocked).
  std::vector<pathChange> path_history;

  uint64_t tx_pkts = 0;   // packets handed to the path
  uint64_t tx_bytes = 0;  // inner bytes of those packets
  uint64_t rx_pkts = 0;   // packets delivered to the TUN device
  uint64_t rx_bytes = 0;
  uint64_t tx_drops = 0;    // dropped on send: no session, seal failure
  uint64_t rx_drops = 0;    // dropped on receive: decrypt failure, spoofed source, transit
  uint64_t acl_drops = 0;   // refused by the service access control
  uint64_t tx_clamped = 0;  // too large for a relayed or stream-link path

  // The signed statements this peer sends: the signature checks they may cost this node (a
  // token bucket, refilled at its last use), and when news in this peer's own endpoint record
  // last brought a gossip round forward.
  double sig_tokens = 0;
  base::MonoTime sig_refill = kNever;
  base::MonoTime spread_at = kNever;

  // What this node has told this peer, so that it tells each peer only what is new to it: every
  // record and vouch whose news number (Manager::news_seq_) is at most news_upto has been sent
  // to it. Zero whenever the peer's session is new (not renewed), so a new session brings the
  // whole set. gossip_live: the peer had a session at the last pass; news_sent: its last news;
  // refreshed_at: when it was last sent the whole set again by the slow refresh.
  uint64_t news_upto = 0;
  bool gossip_live = false;
  base::MonoTime news_sent = kNever;
  base::MonoTime refreshed_at = kNever;
};

// How an outer message arrived: directly by UDP from an endpoint, over a stream link, or
// unwrapped from a relay peer's control message. A source only lives for the call that handles
// the message; it points at values owned by the caller.
struct source {
  enum class Kind : uint8_t { kDirect, kLinked, kRelayed };
  Kind kind = Kind::kDirect;
  const base::AddrPort* ep = nullptr;  // direct: the sender's endpoint
  const Link* link = nullptr;          // linked: the link it was read from
  Peer* relay = nullptr;               // relayed: the relaying peer
};

inline source directSource(const base::AddrPort& ep) {
  return source{source::Kind::kDirect, &ep, nullptr, nullptr};
}
inline source linkedSource(const Link& link) {
  return source{source::Kind::kLinked, nullptr, &link, nullptr};
}
inline source relayedSource(Peer& relay) {
  return source{source::Kind::kRelayed, nullptr, nullptr, &relay};
}
inline bool isLinked(const source& s) { return s.kind == source::Kind::kLinked; }
inline bool isRelayed(const source& s) { return s.kind == source::Kind::kRelayed; }

// The path word of a (relay, link) pair: "relay(<relay's name>)" when relayed, else "tls" with a
// link, else "direct".
std::string pathStringOf(const Peer* relay, const Sender* link);

}  // namespace veln::peer
