// Peer-set reload: the running manager takes a new list of configured peers. What still holds is
// left alone (a kept peer's sessions, handshake, path, counters and learned endpoints), what went
// is forgotten together with everything that names it, and what came is made as at start and
// contacted at once.
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peer/manager.h"

namespace veln::peer {
namespace {

// One entry of the new peer set.
struct desired {
  const config::Peer* cfg;           // the stanza, owned by the caller of Reload
  std::vector<base::AddrPort> eps;  // its endpoints that parse, in configuration order
};

}  // namespace

Manager::ReloadResult Manager::Reload(const std::vector<config::Peer>& peers, bool relay,
                                      int64_t relay_rate, int64_t relay_rate_per_peer) {
  // The desired set is built before the lock: it needs nothing of the manager.
  std::vector<std::pair<identity::PublicKey, desired>> want;
  std::unordered_map<identity::PublicKey, size_t> pos;
  for (const config::Peer& cp : peers) {
    base::Result<identity::PublicKey> key = identity::ParsePublicKey(cp.PubKey);
    if (!key) {
      log_.Debug("reload: skipping peer with bad pubkey", {{"name", cp.Name}, {"err", key.error()}});
      continue;
    }
    desired d{&cp, {}};
    for (const std::string& text : cp.Endpoints) {
      if (base::Result<base::AddrPort> ep = base::AddrPort::Parse(text)) d.eps.push_back(*ep);
    }
    auto [it, fresh] = pos.try_emplace(*key, want.size());
    if (fresh) {
      want.emplace_back(*key, std::move(d));
    } else {
      want[it->second].second = std::move(d);  // a later stanza replaces an earlier one
    }
  }

  ReloadResult r;
  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();

  std::vector<Peer*> gone;
  for (auto& [key, p] : peers_) {
    if (!pos.contains(key)) gone.push_back(p.get());
  }
  for (Peer* p : gone) {
    removePeerLocked(*p);
    r.removed++;
  }

  for (auto& [key, d] : want) {
    const config::Peer& cp = *d.cfg;
    auto it = peers_.find(key);
    if (it != peers_.end()) {
      Peer& p = *it->second;
      const std::vector<base::AddrPort> held = table_.Candidates(key);
      bool added_ep = false;
      for (const base::AddrPort& ep : d.eps) {
        if (std::find(held.begin(), held.end(), ep) != held.end()) continue;
        table_.Add(key, ep, discovery::SourceConfigured);
        added_ep = true;
      }
      if (added_ep) r.endpoints_updated++;
      p.tls_endpoint = cp.TLSEndpoint;
      if (p.name != cp.Name) {
        p.name = cp.Name;
        r.renamed++;
      }
      continue;
    }

    auto np = std::make_unique<Peer>();
    Peer& p = *np;
    p.name = cp.Name;
    p.key = key;
    p.overlay = key.OverlayAddr().As16();
    p.tls_endpoint = cp.TLSEndpoint;
    if (!d.eps.empty()) p.endpoint = d.eps.front();
    for (const base::AddrPort& ep : d.eps) table_.Add(key, ep, discovery::SourceConfigured);
    by_addr_[p.overlay] = &p;
    peers_[key] = std::move(np);
    forgetVouchStateLocked(key);
    // Candidates may also come from the endpoint cache loaded at start.
    if (p.endpoint.IsValid() || !table_.Candidates(key).empty()) startHandshakeLocked(p, now);
    r.added++;
  }

  if (relay_.relay != relay) {
    relay_.relay = relay;
    r.relay_changed = true;
  }
  setRelayRatesLocked(relay_rate, relay_rate_per_peer);
  return r;
}

void Manager::removePeerLocked(Peer& p) {
  const identity::PublicKey key = p.key;
  Peer* const gone = &p;

  // Frames that still arrive for these indices find no owner and count as stale.
  if (p.sess) by_index_.erase(p.sess->LocalIndex());
  if (p.prev) by_index_.erase(p.prev->LocalIndex());
  if (p.older) by_index_.erase(p.older->LocalIndex());
  if (p.next) by_index_.erase(p.next->LocalIndex());
  if (p.hs_index != 0) by_index_.erase(p.hs_index);

  // Held until the end: nothing below may see a destroyed record, and the pointer is compared
  // with other peers' relays.
  auto node = peers_.extract(key);
  by_addr_.erase(p.overlay);
  // The peers reached through it lose their relay (forgetRelayStateLocked), noted for the operator.
  std::vector<Peer*> relayed_through;
  for (auto& [k, other] : peers_) {
    if (other->relay_via == gone) relayed_through.push_back(other.get());
  }

  table_.Remove(key);
  signed_records_.erase(key);
  forgetObservedLocked(key);
  forgetPunchStateLocked(key);
  forgetRelayStateLocked(key);
  forgetStreamLinkStateLocked(key);
  forgetVouchStateLocked(key);
  forgetGossipStateLocked(key);
  std::erase_if(conntrack_, [&key](const auto& e) { return e.first.peer == key; });

  for (auto& [k, other] : peers_) {
    if (other->relay_via == gone) other->relay_via = nullptr;
  }
  const base::MonoTime now = clock_();
  for (Peer* q : relayed_through) {
    notePathLocked(*q, gone, q->link.get(), q->endpoint, "relay removed by reload", now);
  }
}

std::vector<std::string> Manager::StateNamingForTest(const identity::PublicKey& key) {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  if (peers_.contains(key)) out.push_back("peers");
  if (by_addr_.contains(key.OverlayAddr().As16())) out.push_back("by_addr");
  for (const auto& [idx, p] : by_index_) {
    if (p->key == key) {
      out.push_back("by_index");
      break;
    }
  }
  if (!table_.Candidates(key).empty()) out.push_back("table");
  for (const auto& [flow, t] : conntrack_) {
    if (flow.peer == key) {
      out.push_back("conntrack");
      break;
    }
  }
  if (signed_records_.contains(key)) out.push_back("signed_records");
  for (const observedEndpoint& o : observed_) {
    if (std::find(o.reporters.begin(), o.reporters.end(), key) != o.reporters.end()) {
      out.push_back("observed");
      break;
    }
  }
  for (const auto& [k, p] : peers_) {
    if (p->relay_via != nullptr && p->relay_via->key == key) {
      out.push_back("relay_via");
      break;
    }
  }
  punchStateNamingLocked(key, out);
  relayStateNamingLocked(key, out);
  vouchStateNamingLocked(key, out);
  gossipStateNamingLocked(key, out);
  streamLinkStateNamingLocked(key, out);
  return out;
}

}  // namespace veln::peer
