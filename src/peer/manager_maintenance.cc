// The maintenance pass, once a second: handshake retries, hole-punch requests, relay escalation,
// direct upgrades, path probes, prompt endpoint reports, keepalives, rekeys, stale-session
// restarts, flow expiry and the gossip round.
#include <string>

#include "peer/manager.h"

namespace veln::peer {
std::string ageText(base::Duration d) {
  const int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return base::StrCat(h, "h", m, "m", s, "s");
  if (m > 0) return base::StrCat(m, "m", s, "s");
  return base::StrCat(s, "s");
}

void Manager::Tick() {
  base::MutexLock lock(mu_);
  tickLocked(clock_());
}

// The pass runs its steps in a fixed order, each peer's steps together:
//   0. observed endpoints that no peer repeated go;
//   1. the stream-link fallback (a dial task started, at most one per pass);
//   2. per peer: handshake retry (with its relayed broadcast), punch request, relay escalation,
//      direct upgrade, the re-handshake of a lost relayed path, the direct probe of a peer on a
//      stream link, the end of a retired session, the probe of a path that answers nothing, the
//      prompt observed-endpoint report, then (with a session) keepalive, rekey, stale restart;
//   3. flow expiry;
//   4. the gossip round, when due.
// The gossip round ends with the vouch round.
void Manager::tickLocked(base::MonoTime now) {
  expireObservedLocked(now);
  expireRelayThrottleLocked(now);
  maybeFallbackLocked(now);
  for (auto& [key, p] : peers_) {
    retryHandshakeLocked(*p, now);
    requestPunchLocked(*p, now);
    escalateRelayLocked(*p, now);
    upgradeRelayedLocked(*p, now);
    mendLostRelayLocked(*p, now);
    probeDirectLocked(*p, now);
    retireOlderLocked(*p, now);
    probeQuietPathLocked(*p, now);
    promptReportLocked(*p, now);
    if (p->sess) maintainSessionLocked(*p, now);
  }
  expireFlowsLocked(now);
  gossipIfDueLocked(now);
}

bool Manager::hasLivePeerLocked() const {
  for (const auto& [key, p] : peers_) {
    if (p->sess) return true;
  }
  return false;
}

void Manager::retryHandshakeLocked(Peer& p, base::MonoTime now) {
  if (!p.hs || now - p.hs_sent < kHandshakeRetry - p.hs_jitter) return;
  startHandshakeLocked(p, now);
  // The new initiation also goes through the relays while no fresh direct path exists; this
  // counts as the escalation's broadcast. (A peer without direct endpoints had it offered there
  // already.)
  auto last = last_relay_.find(p.key);
  if (last != last_relay_.end() && now - last->second < kRelayOfferSpacing) return;
  if (relayEligibleLocked(p, now) && hasLivePeerLocked()) {
    last_relay_[p.key] = now;
    broadcastRelayHandshakeLocked(p, now);
  }
}

bool Manager::rekeyDueLocked(const Peer& p, base::MonoTime now) const {
  const base::Duration after =
      session::kRekeyAfter + (p.sess_answered ? rekey_spread_ : base::Duration::zero());
  return now - p.sess->Created() > after;
}

void Manager::retireOlderLocked(Peer& p, base::MonoTime now) {
  if (!p.older || now - p.older_recv < kRetiredQuiet) return;
  by_index_.erase(p.older->LocalIndex());
  p.older.reset();
}

void Manager::probeQuietPathLocked(Peer& p, base::MonoTime now) {
  if (!probe_quiet_paths_ || !p.sess || p.unanswered_since <= p.last_recv ||
      now - p.unanswered_since < kProbeAfter) {
    return;
  }
  if (now - p.last_probe < kProbeEvery) return;
  p.last_probe = now;
  if (p.relay_via != nullptr) {
    // The relay in use carries nothing back: say which one, since the peer now looks for
    // another way (the other relays, or directly).
    log_.Info("relayed path quiet; probing the peer through the other ways",
              {{"peer", p.name},
               {"relay", p.relay_via->name},
               {"sent_age", ageText(now - p.unanswered_since)}});
  } else {
    log_.Debug("nothing back since sending; probing the path",
               {{"peer", p.name},
                {"path", pathStringLocked(p)},
                {"sent_age", ageText(now - p.unanswered_since)}});
  }
  // A live peer answers an initiation at once, whichever way it reached it; an initiation
  // already out is being retried.
  if (!p.hs) startHandshakeLocked(p, now);
  // A quiet direct path no longer counts as working (freshDirectLocked): the relays carry the
  // initiation too, so that a peer whose NAT now drops this node's datagrams still answers.
  if (relayEligibleLocked(p, now) && hasLivePeerLocked()) {
    auto last = last_relay_.find(p.key);
    if (last != last_relay_.end() && last->second == now) return;  // offered already
    last_relay_[p.key] = now;
    broadcastRelayHandshakeLocked(p, now);
  }
}

void Manager::maintainSessionLocked(Peer& p, base::MonoTime now) {
  if (now - p.last_send >= kKeepalive) sendKeepaliveLocked(p, now);
  // A rekey started here also holds back the stale restart below: both want a new handshake.
  if (rekeyDueLocked(p, now) && !p.hs) startHandshakeLocked(p, now);
  if (now - p.last_recv < kStaleAfter) return;
  if (!p.hs) {
    log_.Info("session stale; re-handshaking",
              {{"peer", p.name}, {"last_recv_age", ageText(now - p.last_recv)}});
    p.silence_reported_at = p.last_recv;
    startHandshakeLocked(p, now);
  } else if (p.last_probe > p.last_recv && p.silence_reported_at != p.last_recv) {
    // The probe's handshake has been retried since the silence began: the session is just as
    // stale, and the operator hears of it once.
    log_.Info("session stale; re-handshaking",
              {{"peer", p.name}, {"last_recv_age", ageText(now - p.last_recv)}});
    p.silence_reported_at = p.last_recv;
  }
}

}  // namespace veln::peer
