// The status snapshot and the counter getters.
#include <algorithm>

#include "peer/manager.h"

namespace veln::peer {

// Builds read-only reports of the manager's state: a snapshot of all peers, a detailed view of one
// peer, and a view of this node's addresses. Status() and PeerDetail() both fill a peer's entry
// through peerStatusLocked(), so the two agree on state and health. The path history that
// PeerDetail() prints is written by notePathLocked(). Methods ending in Locked expect mu_ to be
// held; the public ones take it themselves. In Status() the counters read after the lock and the
// peers come from one hold of it, while the two read earlier may be slightly older.
status::Status Manager::Status() {
  status::Status st;
  st.node.mac1_drops = Mac1Drops();  // read before the lock, like every mac1 update
  st.node.handshake_rate_drops = HandshakeRateDrops();
  base::MutexLock lock(mu_);
  st.node.replay_drops = replay_drops_;
  st.node.sig_drops = sig_drops_;
  st.node.relay_drops = relay_rate_drops_;
  st.node.relay_throttle_drops = relay_throttle_drops_;
  st.node.stale_index_drops = stale_index_drops_;
  if (mapped_.IsValid()) st.node.mapped_endpoint = mapped_.String();
  st.peers = snapshotLocked();
  return st;
}

// One clock reading serves every peer, so the ages in a snapshot can be compared with each other.
// Sorting by name makes the output independent of the order of peers_.
std::vector<status::PeerStatus> Manager::snapshotLocked() const {
  const base::MonoTime t = clock_();
  std::vector<status::PeerStatus> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) out.push_back(peerStatusLocked(*p, t));
  std::sort(out.begin(), out.end(), [](const status::PeerStatus& a, const status::PeerStatus& b) {
    return a.name < b.name;
  });
  return out;
}

status::PeerStatus Manager::peerStatusLocked(const Peer& p, base::MonoTime t) const {
  status::PeerStatus ps;
  ps.name = p.name;
  ps.overlay = base::IPAddr::V6(p.overlay).String();
  ps.pubkey = p.key.String();
  ps.state = "down";
  ps.tx_pkts = p.tx_pkts;
  ps.tx_bytes = p.tx_bytes;
  ps.rx_pkts = p.rx_pkts;
  ps.rx_bytes = p.rx_bytes;
  ps.tx_drops = p.tx_drops;
  ps.rx_drops = p.rx_drops;
  ps.acl_drops = p.acl_drops;
  ps.tx_clamped = p.tx_clamped;
  if (p.endpoint.IsValid()) ps.endpoint = p.endpoint.String();
  // The session is tested first, so a peer that has one stays "up" even while another handshake is
  // in progress.
  if (p.sess) {
    ps.state = "up";
    ps.path = pathStringLocked(p);
    if (p.session_since != kNever) ps.session_age = t - p.session_since;
  } else if (p.hs || p.next) {
    ps.state = "handshaking";
  }
  if (p.last_recv != kNever) ps.last_recv_age = t - p.last_recv;
  ps.health = healthLocked(p, t);
  // Kept outside the session branch so that the age is still reported after the session is gone. A
  // peer with no handshake yet keeps the field's default, as kNever is a marker and not a time to
  // subtract.
  if (p.last_handshake != kNever) ps.last_handshake_age = t - p.last_handshake;
  ps.rtt = p.rtt;
  for (const base::AddrPort& c : table_.Candidates(p.key)) ps.candidates.push_back(c.String());
  return ps;
}

namespace {

const char* sourceWord(discovery::Source s) {
  switch (s) {
    case discovery::SourceConfigured:
      return "configured";
    case discovery::SourceAdvertised:
      return "advertised";
    case discovery::SourceRemembered:
      return "remembered";
    case discovery::SourceConfirmed:
      return "confirmed";
  }
  return "unknown";
}

}  // namespace

// Compares names peer by peer and stops at the first match; an unknown name gives nullopt.
std::optional<status::PeerDetail> Manager::PeerDetail(std::string_view name) {
  base::MutexLock lock(mu_);
  const base::MonoTime t = clock_();
  for (const auto& [key, p] : peers_) {
    if (p->name != name) continue;
    status::PeerDetail d;
    d.peer = peerStatusLocked(*p, t);
    for (const discovery::Table::Described& c : table_.Describe(p->key)) {
      d.endpoints.push_back({c.ep.String(), sourceWord(c.src), t - c.seen});
    }
    // Entries are stored oldest first with absolute times, turned into ages here against the same
    // t as the rest of the report.
    for (const pathChange& c : p->path_history) {
      d.path_history.push_back({t - c.at, c.from, c.to,
                                c.endpoint.IsValid() ? c.endpoint.String() : std::string(),
                                c.reason});
    }
    return d;
  }
  return std::nullopt;
}

status::NatReport Manager::NatReport() {
  status::NatReport r;
  {
    base::MutexLock lock(mu_);
    const base::MonoTime t = clock_();
    r.listen_port = listen_port_;
    for (const observedEndpoint& o : observed_) {
      r.observed.push_back({o.ep.String(), o.is_private ? "private" : "public", t - o.seen});
    }
    if (mapped_.IsValid()) r.mapped_endpoint = mapped_.String();
    // The local addresses have one source: the stored list, copied here under the lock, or the
    // function, called after the lock is released with the port already copied into r.
    if (!local_endpoints_fn_) {
      for (const base::AddrPort& ep : local_eps_) r.local.push_back(ep.String());
    }
  }
  // A test's function for the interface addresses may ask the system: not under the lock.
  if (local_endpoints_fn_ && r.listen_port != 0) {
    for (const base::AddrPort& ep : local_endpoints_fn_(r.listen_port)) {
      r.local.push_back(ep.String());
    }
  }
  return r;
}

// Call this after p has been changed, passing the values from before: the new path is read from p
// itself. An endpoint change counts only on a direct path, so a relayed peer whose endpoint alone
// changes adds no entry.
void Manager::notePathLocked(Peer& p, const Peer* old_relay, const Sender* old_link,
                             const base::AddrPort& old_ep, const char* reason, base::MonoTime now) {
  const bool direct = p.relay_via == nullptr && !p.link;
  const bool moved = p.relay_via != old_relay || p.link.get() != old_link;
  if (!moved && !(direct && p.endpoint != old_ep)) return;
  std::string from = pathStringOf(old_relay, old_link);
  std::string to = pathStringLocked(p);
  // A link dropped under a relay leaves the path word as it was.
  if (from == to && !(direct && p.endpoint != old_ep)) return;
  // Drops the oldest entry first, which keeps the history at no more than kPathHistory entries.
  if (p.path_history.size() >= kPathHistory) p.path_history.erase(p.path_history.begin());
  p.path_history.push_back(
      {now, std::move(from), std::move(to), direct ? p.endpoint : base::AddrPort(), reason});
}

// Quiet needs both a send later than the last receive and a long enough silence, so a peer with
// nothing sent since is still "ok". With the last receive at 4 s and a send at 10 s, it turns
// quiet at 4 s plus kQuietAfter, counted from the receive and not from the send. One later receive
// makes it "ok" again.
const char* Manager::healthLocked(const Peer& p, base::MonoTime now) const {
  if (!p.sess) return "none";
  if (p.last_send > p.last_recv && now - p.last_recv >= kQuietAfter) return "quiet";
  return "ok";
}

// This getter and those below take mu_ themselves, so code already holding it reads the fields
// directly, as Status() does.
uint64_t Manager::ReplayDrops() {
  base::MutexLock lock(mu_);
  return replay_drops_;
}

uint64_t Manager::SigDrops() {
  base::MutexLock lock(mu_);
  return sig_drops_;
}

// Covers relay_rate_drops_ alone; throttle drops have their own counter and getter.
uint64_t Manager::RelayDrops() {
  base::MutexLock lock(mu_);
  return relay_rate_drops_;
}

uint64_t Manager::RelayThrottleDrops() {
  base::MutexLock lock(mu_);
  return relay_throttle_drops_;
}

uint64_t Manager::StaleIndexDrops() {
  base::MutexLock lock(mu_);
  return stale_index_drops_;
}

}  // namespace veln::peer
