// Hole punching through a common peer, and direct upgrades of relayed peers.
//
// Two nodes behind NAT drop each other's first initiations, since neither NAT has seen traffic
// towards the other yet. When both have a session with a common peer they meet anyway: the node
// that wants the session (the requester) signs a punch listing the endpoints at which its peers
// see it and sends it, naming the node it wants (the target), to its connected peers. A common
// peer that has a session with the target passes the punch on; the target checks the
// requester's signature, adds the requester's endpoints to its endpoint table and starts a
// handshake at them, while the requester keeps retrying its own initiations towards the target's
// candidates. The two streams of initiations open mappings in both NATs and one gets through.
// A relayed peer is offered the same thing now and then, to move it onto a direct path.
//
// The signature is what the target trusts, never the peer that forwarded the punch: a common
// peer cannot forge or alter the endpoints, and a strictly increasing stamp per requester stops
// a captured punch from being replayed.
#include <algorithm>
#include <string>
#include <vector>

#include "discovery/signed.h"
#include "peer/manager.h"
#include "xeddsa/xeddsa.h"

namespace veln::peer {
namespace {

// The time an entry of a per-key time map holds, or kNever (the zero time) without one, so the
// first spacing test of a key always passes.
base::MonoTime lastOf(const std::unordered_map<identity::PublicKey, base::MonoTime>& m,
                      const identity::PublicKey& key) {
  auto it = m.find(key);
  return it == m.end() ? kNever : it->second;
}

}  // namespace

void Manager::requestPunchLocked(Peer& p, base::MonoTime now) {
  if (p.sess || !p.hs || observed_.empty()) return;
  if (now - lastOf(last_punch_, p.key) < kPunchInterval) return;
  const size_t candidates = table_.Candidates(p.key).size();
  if (candidates == 0 || !hasLivePeerLocked()) return;
  last_punch_[p.key] = now;
  log_.Debug("requesting coordinated hole-punch", {{"peer", p.name}, {"candidates", candidates}});
  broadcastPunchRelayLocked(p.key, now);
}

void Manager::upgradeRelayedLocked(Peer& p, base::MonoTime now) {
  if (!p.sess || p.relay_via == nullptr) {
    last_upgrade_.erase(p.key);  // its next stay on a relay starts a new series
    return;
  }
  if (observed_.empty()) return;
  std::vector<base::AddrPort> candidates = table_.Candidates(p.key);
  if (candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end());
  // The first attempt goes at the first pass that finds the peer relayed, the next ones after
  // the waits of kUpgradeBackoff; a candidate that no attempt has tried yet starts the waits
  // again (the next attempt comes kUpgradeBackoff[0] after the last one).
  upgradeSeries& series = last_upgrade_[p.key];
  if (!std::includes(series.tried.begin(), series.tried.end(), candidates.begin(),
                     candidates.end())) {
    series.step = 0;
  }
  const bool first = series.last == kNever;
  if (!first && now - series.last < kUpgradeBackoff[series.step]) return;
  if (!first) series.step = std::min(series.step + 1, kUpgradeBackoff.size() - 1);
  series.last = now;
  series.tried = std::move(candidates);
  // The initiation goes straight to the peer's candidates (the relay carries only retries, from
  // the maintenance pass); if the answer arrives directly, the path update takes the peer off
  // the relay.
  if (!p.hs) startHandshakeLocked(p, now);
  log_.Debug("attempting direct upgrade of relayed session", {{"peer", p.name}});
  broadcastPunchRelayLocked(p.key, now);
}

void Manager::broadcastPunchRelayLocked(const identity::PublicKey& target, base::MonoTime now) {
  // Only the endpoints peers report: the ones a NAT in front of this node maps to. Mapped and
  // local endpoints travel in the signed record.
  std::vector<base::AddrPort> eps = observedEndpointsLocked();
  if (eps.empty()) return;
  discovery::SignedPunch punch;
  punch.Requester = pub_;
  punch.TS = tai64n();
  punch.Endpoints = std::move(eps);
  base::Result<xeddsa::Signature> sig = xeddsa::Sign(priv_.bytes, punch.SignedBytes());
  if (!sig) return;
  punch.Sig = *sig;

  std::vector<uint8_t> msg{kCtrlPunchRelay};
  msg.insert(msg.end(), target.bytes.begin(), target.bytes.end());
  const std::vector<uint8_t> body = discovery::MarshalSignedPunch(punch);
  msg.insert(msg.end(), body.begin(), body.end());

  // Each connected peer may be a common one; those without a session to the target drop it.
  size_t sent = 0;
  for (auto& [key, p] : peers_) {
    if (sent == kMaxPunchRecipients) break;
    if (!p->sess || key == target) continue;
    sendControlLocked(*p, msg, now);
    sent++;
  }
}

// At a common peer. The signature is not checked here (the target checks it) and the requester
// need not be the sender. Nothing is counted or logged: these are not refusals of a statement.
void Manager::handlePunchRelayLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                                     base::MonoTime now) {
  if (body.size() < identity::PublicKey{}.bytes.size()) return;
  identity::PublicKey target;
  std::copy_n(body.begin(), target.bytes.size(), target.bytes.begin());
  const std::span<const uint8_t> punch = body.subspan(target.bytes.size());
  if (!discovery::ParseSignedPunch(punch)) return;
  auto it = peers_.find(target);
  if (it == peers_.end() || !it->second->sess) return;
  // One forward per (sender, target) per interval: a peer cannot use this node to flood the
  // target, whatever it puts in the punches.
  const punchKey k{from, target};
  auto fwd = punch_forwarded_.find(k);
  if (fwd != punch_forwarded_.end() && now - fwd->second < kPunchForwardInterval) return;
  punch_forwarded_[k] = now;

  std::vector<uint8_t> msg{kCtrlPunchRequest};
  msg.insert(msg.end(), punch.begin(), punch.end());  // exactly as received
  sendControlLocked(*it->second, msg, now);
}

// At the target. Whoever forwarded the punch plays no part in the checks; only the requester's
// signature and stamp decide, so nothing a forwarder or replayer does can make this node send to
// an endpoint that the requester did not sign. The stamp is tested first: the copies of one punch
// that several common peers pass on cost no signature check. The signature is checked outside
// the lock (manager_sigcheck.cc) and the punch applied by applyPunchLocked.
void Manager::handlePunchRequestLocked(const identity::PublicKey& from,
                                       std::span<const uint8_t> body, base::MonoTime now) {
  base::Result<discovery::SignedPunch> punch = discovery::ParseSignedPunch(body);
  if (!punch) return;
  if (!peers_.contains(punch->Requester)) {
    recordSigDropLocked("unwhitelisted punch requester", now);
    return;
  }
  if (!punchIsNewLocked(*punch, now)) return;
  auto sender = peers_.find(from);
  if (sender == peers_.end()) return;
  beginSigMessageLocked();
  if (!takeSigCheckLocked(*sender->second, now)) {
    recordUncheckedLocked(*sender->second, 1, now);
    return;
  }
  queueSigCheckLocked(from, std::move(*punch));
}

bool Manager::punchIsNewLocked(const discovery::SignedPunch& punch, base::MonoTime now) {
  // Strictly newer than the last accepted one: a captured punch replayed later (by a common peer
  // or anyone who saw it) is refused. A copy of the accepted one, as every other common peer
  // passes it on, is no refusal and is not counted.
  auto held = last_punch_ts_.find(punch.Requester);
  if (held == last_punch_ts_.end() || held->second.ts < punch.TS) return true;
  if (held->second.ts != punch.TS || held->second.sig != punch.Sig) {
    recordSigDropLocked("stale punch timestamp", now);
  }
  return false;
}

void Manager::applyPunchLocked(discovery::SignedPunch& punch, base::MonoTime now) {
  auto it = peers_.find(punch.Requester);
  if (it == peers_.end()) return;  // removed by a reload meanwhile
  // Tested again: a copy may have been applied while this one was checked.
  if (!punchIsNewLocked(punch, now)) return;
  last_punch_ts_[punch.Requester] = heldPunch{punch.TS, punch.Sig};
  Peer& requester = *it->second;

  // In the punch's order: added at one instant, new candidates keep that order among
  // themselves, the requester's public endpoints ahead of its private ones.
  // The requester chose these addresses: the ones this node must never send to stay out, and
  // the table tries the rest only a few times unless they answer.
  for (const base::AddrPort& ep : usableAdvertisedLocked(punch.Endpoints)) {
    table_.Add(punch.Requester, ep, discovery::SourceAdvertised);
  }
  if (now - lastOf(last_punch_req_, punch.Requester) < kPunchAnswerInterval) return;
  last_punch_req_[punch.Requester] = now;
  // Our initiations go to the requester's candidates, which now include the endpoints just
  // added; the requester's own initiations towards us are already on their way.
  if (requester.sess) return;
  if (!requester.hs || requester.last_init.empty()) {
    startHandshakeLocked(requester, now);
    return;
  }
  // A handshake is already outstanding: its initiation goes out again rather than a new one,
  // which would replace it and leave an answer already on its way (through a relay, say)
  // without a match. Two nodes punching each other every 5 s would otherwise never complete a
  // relayed handshake.
  resendInitLocked(requester, now);
}

void Manager::forgetPunchStateLocked(const identity::PublicKey& key) {
  last_punch_.erase(key);
  last_upgrade_.erase(key);
  last_punch_ts_.erase(key);
  last_punch_req_.erase(key);
  std::erase_if(punch_forwarded_,
                [&key](const auto& e) { return e.first.from == key || e.first.target == key; });
}

void Manager::punchStateNamingLocked(const identity::PublicKey& key,
                                     std::vector<std::string>& out) const {
  if (last_punch_.contains(key)) out.push_back("last_punch");
  if (last_upgrade_.contains(key)) out.push_back("last_upgrade");
  if (last_punch_ts_.contains(key)) out.push_back("last_punch_ts");
  if (last_punch_req_.contains(key)) out.push_back("last_punch_req");
  if (std::any_of(punch_forwarded_.begin(), punch_forwarded_.end(), [&key](const auto& e) {
        return e.first.from == key || e.first.target == key;
      })) {
    out.push_back("punch_forwarded");
  }
}

bool Manager::RelayViaForTest(const identity::PublicKey& of, const identity::PublicKey& via) {
  base::MutexLock lock(mu_);
  auto p = peers_.find(of);
  auto r = peers_.find(via);
  if (p == peers_.end() || r == peers_.end()) return false;
  Peer& relay = *r->second;
  updatePathLocked(*p->second, relayedSource(relay), /*keep_direct=*/false);
  return true;
}

}  // namespace veln::peer
