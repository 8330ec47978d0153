// Signed endpoint gossip. This node keeps a signed record of the endpoints it advertises, signs
// it again only when they change, and tells every peer it has a session with the records that
// peer has not had: all of them when its session is new (not when it is renewed), then each
// record that is new to it, at the next maintenance pass. Receivers keep the newest verified
// record per subject and add its endpoints to the endpoint table as advertised candidates.
// Records are signed by their subject, so members pass them on but cannot forge or alter them.
//
// Sending every record to every peer each round, as a node may still do (and is understood),
// costs each node N records times N peers per round; telling each peer only its news makes the
// steady state cost nothing but the observed-endpoint reports, and a change cost one record per
// peer. A slow refresh (one peer per kGossipRefreshEvery gets the whole set again) mends what a
// lost datagram left out.
#include <unordered_map>
#include <vector>

#include "discovery/signed.h"
#include "peer/batch.h"
#include "peer/manager.h"
#include "xeddsa/xeddsa.h"

namespace veln::peer {
namespace {

// Both records say the same thing under the same signature. A record equal to one already
// verified needs no second verification; this keeps the steady state, in which every peer
// passes back the records this node already holds, free of signature checks.
bool sameRecord(const discovery::SignedRecord& a, const discovery::SignedRecord& b) {
  return a.Subject == b.Subject && a.TS == b.TS && a.Sig == b.Sig && a.Endpoints == b.Endpoints;
}

// The seconds of a stamp (its first 8 bytes, big-endian, offset by 2^62 + 10).
int64_t stampSeconds(const base::Tai64n& ts) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = v << 8 | ts[i];
  return static_cast<int64_t>(v - 0x400000000000000aULL);
}

}  // namespace

void Manager::gossipIfDueLocked(base::MonoTime now) {
  const bool due = !last_gossip_ || now - *last_gossip_ >= kGossipInterval ||
                   (force_gossip_at_ && now >= *force_gossip_at_);
  if (due) {
    last_gossip_ = now;
    force_gossip_at_.reset();
    gossipLocked(now);
    vouchLocked(now);
  }
  sendNewsLocked(now);
}

void Manager::requestPromptGossipLocked(base::MonoTime now) {
  // A renewed session (one installed now over an earlier one) changes nothing gossip says, and
  // with many peers renewals alone would bring every round forward: no early round for them.
  bool renewed = false;
  bool fresh = false;
  for (const auto& [key, p] : peers_) {
    if (!p->sess || p->session_since != now) continue;
    (p->prev ? renewed : fresh) = true;
  }
  if (renewed && !fresh) return;
  base::MonoTime t = last_gossip_ ? *last_gossip_ + kGossipEarlySpacing : now;
  if (t < now) t = now;
  if (!force_gossip_at_ || *force_gossip_at_ > t) force_gossip_at_ = t;
}

std::optional<discovery::SignedRecord> Manager::buildOwnSignedRecordLocked(
    base::MonoTime /*now*/) {
  std::vector<base::AddrPort> eps = advertisedEndpointsLocked();
  if (eps.empty()) return std::nullopt;  // nothing to advertise: no record
  discovery::SignedRecord r;
  r.Subject = pub_;
  r.Endpoints = std::move(eps);
  r.TS = tai64n();
  base::Result<xeddsa::Signature> sig = xeddsa::Sign(priv_.bytes, r.SignedBytes());
  if (!sig) return std::nullopt;
  r.Sig = *sig;
  return r;
}

void Manager::gossipLocked(base::MonoTime now) {
  // The own record is signed again only when the endpoints change: a new stamp alone would be
  // news to every member, and every member would pass it on to every other. Receivers keep a
  // record until a newer one comes. With nothing to advertise the old own record is dropped, so
  // a stale one is never sent; the peers keep it.
  const std::vector<base::AddrPort> eps = advertisedEndpointsLocked();
  auto own = signed_records_.find(pub_);
  if (eps.empty()) {
    if (own != signed_records_.end()) signed_records_.erase(own);
  } else if (own == signed_records_.end() || own->second.Endpoints != eps) {
    if (std::optional<discovery::SignedRecord> r = buildOwnSignedRecordLocked(now)) {
      signed_records_[pub_] = std::move(*r);
      record_news_[pub_] = heldNews{++news_seq_, pub_, false};
    }
  }
  // News held back since the last round goes now, and the slow refresh sends the peer refreshed
  // longest ago the whole set.
  if (news_deferred_) {
    news_deferred_ = false;
    for (auto& [subject, n] : record_news_) {
      if (n.deferred) n = heldNews{++news_seq_, n.from, false};
    }
  }
  if (last_refresh_ == kNever) last_refresh_ = now;  // new sessions get the whole set anyway
  if (now - last_refresh_ >= kGossipRefreshEvery) {
    Peer* oldest = nullptr;
    for (auto& [key, p] : peers_) {
      if (p->sess && p->gossip_live && (oldest == nullptr || p->refreshed_at < oldest->refreshed_at)) {
        oldest = p.get();
      }
    }
    if (oldest != nullptr) {
      oldest->news_upto = 0;
      oldest->refreshed_at = now;
      last_refresh_ = now;
    }
  }
  for (auto& [key, p] : peers_) {
    if (p->sess) reportObservedLocked(*p, now);
  }
}

void Manager::noteLiveLocked(Peer& p, base::MonoTime now) {
  if (p.gossip_live) return;
  // A new session: the peer may have restarted or never heard of anything; it gets the whole
  // set. A renewed session keeps what its peer has had.
  p.gossip_live = true;
  p.news_upto = 0;
  p.refreshed_at = now;
}

void Manager::sendNewsLocked(base::MonoTime now) {
  for (auto& [key, p] : peers_) {
    if (!p->sess) {
      p->gossip_live = false;
      continue;
    }
    noteLiveLocked(*p, now);
    if (p->news_upto >= news_seq_) continue;
    if (p->news_sent != kNever && now - p->news_sent < kGossipNewsSpacing) continue;
    sendNewsToLocked(*p, now);
  }
}

namespace {

// Batches of kGossipSendBudget. An item that fits only the larger budget receivers take goes
// alone; one over that goes to `oversize`.
template <typename T>
std::vector<std::vector<T>> sendBatches(const std::vector<T>& items, std::vector<T>& oversize) {
  Batches<T> b = batchBySize<T>(
      items, [](const T& x) { return x.WireSize(); }, kGossipBatchHeader, kGossipSendBudget,
      kGossipBatchLimit);
  for (T& x : b.oversize) {
    if (kGossipBatchHeader + x.WireSize() <= kGossipBatchBudget) {
      b.batches.push_back({std::move(x)});
    } else {
      oversize.push_back(std::move(x));
    }
  }
  return std::move(b.batches);
}

}  // namespace

void Manager::sendNewsToLocked(Peer& p, base::MonoTime now) {
  // Own record first. Nobody is sent its own record (it knows better), nor one it gave us.
  const uint64_t upto = p.news_upto;
  p.news_upto = news_seq_;
  std::vector<discovery::SignedRecord> records;
  auto is_news = [&upto, &p](const heldNews& n) { return n.seq > upto && n.from != p.key; };
  auto own = signed_records_.find(pub_);
  if (own != signed_records_.end()) {
    auto n = record_news_.find(pub_);
    if (n != record_news_.end() && is_news(n->second)) records.push_back(own->second);
  }
  for (const auto& [subject, r] : signed_records_) {
    if (subject == pub_ || subject == p.key) continue;
    auto n = record_news_.find(subject);
    if (n != record_news_.end() && is_news(n->second)) records.push_back(r);
  }
  // Vouches, the one about the peer itself included (it ignores that one, as it should).
  std::vector<discovery::Vouch> vouches;
  for (const auto& [subject, o] : own_vouches_) {
    if (o.seq > upto) vouches.push_back(o.v);
  }
  if (records.empty() && vouches.empty()) return;
  p.news_sent = now;

  std::vector<discovery::SignedRecord> oversize;
  for (const std::vector<discovery::SignedRecord>& batch : sendBatches(records, oversize)) {
    std::vector<uint8_t> msg{kCtrlGossip};
    const std::vector<uint8_t> body = discovery::MarshalSignedGossip(batch);
    msg.insert(msg.end(), body.begin(), body.end());
    sendControlLocked(p, msg, now);
  }
  for (const discovery::SignedRecord& r : oversize) {
    logEveryLocked("gossip-oversize", "dropping gossip record over the relay budget",
                   {{"subject", r.Subject}}, now);
  }
  std::vector<discovery::Vouch> oversize_vouches;
  for (const std::vector<discovery::Vouch>& batch : sendBatches(vouches, oversize_vouches)) {
    std::vector<uint8_t> msg{kCtrlVouch};
    const std::vector<uint8_t> body = discovery::MarshalVouches(batch);
    msg.insert(msg.end(), body.begin(), body.end());
    sendControlLocked(p, msg, now);
  }
  for (const discovery::Vouch& v : oversize_vouches) {
    logEveryLocked("vouch-oversize", "dropping vouch over the relay budget",
                   {{"subject", v.Subject}}, now);
  }
}

void Manager::forgetGossipStateLocked(const identity::PublicKey& key) {
  own_vouches_.erase(key);
  record_news_.erase(key);
  for (auto& [subject, n] : record_news_) {
    if (n.from == key) n.from = identity::PublicKey{};
  }
}

void Manager::gossipStateNamingLocked(const identity::PublicKey& key,
                                      std::vector<std::string>& out) const {
  bool news = record_news_.contains(key);
  for (const auto& [subject, n] : record_news_) news = news || n.from == key;
  if (news) out.push_back("record_news");
  if (own_vouches_.contains(key)) out.push_back("own_vouches");
}

// The sender plays no part in the checks: a record is accepted from any peer with a session,
// whoever signed it, since the subject's signature is what vouches for it. Only records newer
// than the one held are checked, outside the lock (manager_sigcheck.cc), and applied by
// applyRecordLocked.
void Manager::handleGossipLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                                 base::MonoTime now) {
  base::Result<std::vector<discovery::SignedRecord>> records = discovery::ParseSignedGossip(body);
  if (!records) return;
  auto sender = peers_.find(from);
  if (sender == peers_.end()) return;
  beginSigMessageLocked();
  for (discovery::SignedRecord& r : *records) {
    if (!peers_.contains(r.Subject)) {
      recordSigDropLocked("unwhitelisted subject", now);
      continue;
    }
    noteLiveLocked(*sender->second, now);
    auto held = signed_records_.find(r.Subject);
    if (!recordIsNewsLocked(held == signed_records_.end() ? nullptr : &held->second, r, now)) {
      continue;
    }
    if (!takeSigCheckLocked(*sender->second, now)) {
      recordUncheckedLocked(*sender->second, 1, now);
      continue;
    }
    queueSigCheckLocked(from, std::move(r));
  }
}

bool Manager::recordIsNewsLocked(const discovery::SignedRecord* held,
                                 const discovery::SignedRecord& r, base::MonoTime now) {
  // Only a strictly newer stamp replaces the held record: a replayed old record cannot take a
  // subject back to endpoints it has left. Stamps are never compared with our own clock.
  if (held == nullptr || held->TS < r.TS) return true;
  // Every peer passes on the records it holds each round, so copies of the one held here arrive
  // all the time, and so do records a round or two older from peers that got the newer one
  // later than this node did. Neither is news nor a refusal: skipped unchecked and uncounted, so
  // sig_drops stays a sign of forged or replayed statements. A different record under the held
  // stamp, or one older than any slower way explains, is refused as stale.
  if (sameRecord(*held, r)) return false;
  if (r.TS == held->TS || stampSeconds(held->TS) - stampSeconds(r.TS) >
                              std::chrono::seconds(kGossipLagWindow).count()) {
    recordSigDropLocked("stale timestamp", now);
  }
  return false;
}

void Manager::applyRecordLocked(const identity::PublicKey& from, discovery::SignedRecord& r,
                                base::MonoTime now) {
  auto subject = peers_.find(r.Subject);
  if (subject == peers_.end()) return;  // removed by a reload meanwhile
  auto held = signed_records_.find(r.Subject);
  const bool have = held != signed_records_.end();
  // A copy of the same record may have come in by another way while this one was checked.
  if (!recordIsNewsLocked(have ? &held->second : nullptr, r, now)) return;
  // Last to first, so the subject's first (preferred) endpoint is the most recently seen.
  // The subject chose these addresses: the ones this node must never send to stay out.
  const std::vector<base::AddrPort> usable = usableAdvertisedLocked(r.Endpoints);
  for (auto it = usable.rbegin(); it != usable.rend(); ++it) {
    table_.Add(r.Subject, *it, discovery::SourceAdvertised);
  }
  // A member that signs its own record again soon after its session was installed has restarted
  // (it signs again only when it starts or its endpoints change): it gets the whole set again,
  // which its renewed session would not bring.
  Peer& s = *subject->second;
  if (have && from == r.Subject && s.session_since != kNever &&
      now - s.session_since < kGossipRestartWindow) {
    s.news_upto = 0;
  }
  // Endpoints a member has not stated before are news to every peer that has not had the
  // record, told at the next pass; a re-signed record with the same endpoints waits for the next
  // round. One member's news is hurried at most once per kSpreadEvery, so a member that changes
  // its record every second cannot make its peers send every second.
  const bool news = !have || held->second.Endpoints != r.Endpoints;
  heldNews& n = record_news_[r.Subject];
  n.from = from;
  if (!have || (news && (s.spread_at == kNever || now - s.spread_at >= kSpreadEvery))) {
    if (news) s.spread_at = now;
    n.seq = ++news_seq_;
    n.deferred = false;
  } else {
    n.deferred = true;  // keeps its old number: a peer that is sent the whole set gets it
    news_deferred_ = true;
  }
  signed_records_[r.Subject] = std::move(r);
}

}  // namespace veln::peer
