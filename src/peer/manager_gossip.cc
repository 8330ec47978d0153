// Signed endpoint gossip. Each round this node signs a fresh record of the endpoints it
// advertises and sends it, with every other member's record it holds, to every peer it has a
// session with; receivers keep the newest verified record per subject and add its endpoints to
// the endpoint table as advertised candidates. Records are signed by their subject, so members
// pass them on but cannot forge or alter them.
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
  if (!due) return;
  last_gossip_ = now;
  force_gossip_at_.reset();
  gossipLocked(now);
  vouchLocked(now);
}

void Manager::requestPromptGossipLocked(base::MonoTime now) {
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
  // Own record first; a stale own record from an earlier round is never sent.
  std::vector<discovery::SignedRecord> records;
  records.reserve(signed_records_.size() + 1);
  if (std::optional<discovery::SignedRecord> own = buildOwnSignedRecordLocked(now)) {
    signed_records_[pub_] = *own;
    records.push_back(std::move(*own));
  }
  for (const auto& [subject, r] : signed_records_) {
    if (subject != pub_) records.push_back(r);
  }

  std::vector<std::vector<uint8_t>> msgs;
  if (!records.empty()) {
    Batches<discovery::SignedRecord> b = batchBySize<discovery::SignedRecord>(
        records, [](const discovery::SignedRecord& r) { return r.WireSize(); },
        kGossipBatchHeader, kGossipBatchBudget, kGossipBatchLimit);
    for (const discovery::SignedRecord& r : b.oversize) {
      logEveryLocked("gossip-oversize", "dropping gossip record over the relay budget",
                     {{"subject", r.Subject}}, now);
    }
    for (const std::vector<discovery::SignedRecord>& batch : b.batches) {
      std::vector<uint8_t> msg{kCtrlGossip};
      const std::vector<uint8_t> body = discovery::MarshalSignedGossip(batch);
      msg.insert(msg.end(), body.begin(), body.end());
      msgs.push_back(std::move(msg));
    }
  }

  for (auto& [key, p] : peers_) {
    if (!p->sess) continue;
    for (const std::vector<uint8_t>& msg : msgs) sendControlLocked(*p, msg, now);
    reportObservedLocked(*p, now);
  }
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
  // Endpoints a member has not stated before are passed on at an early round instead of up to
  // 30 s later: a member that learns where it can be reached, or that joins, is reachable by
  // the others within seconds, one early round per hop. A re-signed record with the same
  // endpoints is no news, so the steady state keeps the 30 s rounds; and one member's news
  // brings rounds forward at most once per kSpreadEvery, so a member that changes its record
  // every second cannot make its peers gossip every 5 s.
  const bool news = !have || held->second.Endpoints != r.Endpoints;
  Peer& s = *subject->second;
  if (news && (s.spread_at == kNever || now - s.spread_at >= kSpreadEvery) &&
      someoneElseToTellLocked(from, r.Subject)) {
    s.spread_at = now;
    requestPromptGossipLocked(now);
  }
  signed_records_[r.Subject] = std::move(r);
}

bool Manager::someoneElseToTellLocked(const identity::PublicKey& from,
                                      const identity::PublicKey& subject) const {
  for (const auto& [key, p] : peers_) {
    if (p->sess && key != from && key != subject) return true;
  }
  return false;
}

}  // namespace veln::peer
