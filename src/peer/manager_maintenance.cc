// The maintenance pass, once a second: handshake retries, hole-punch requests, relay escalation,
// direct upgrades, keepalives, rekeys, stale-session restarts, flow expiry and the gossip round.
#include <string>

#include "peer/manager.h"

namespace veln::peer {
namespace {

// A whole-second age in the usual duration form: "45s", "1m15s", "2h0m5s".
std::string ageText(base::Duration d) {
  const int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return base::StrCat(h, "h", m, "m", s, "s");
  if (m > 0) return base::StrCat(m, "m", s, "s");
  return base::StrCat(s, "s");
}

}  // namespace

void Manager::Tick() {
  base::MutexLock lock(mu_);
  tickLocked(clock_());
}

// The pass runs its steps in a fixed order, each peer's steps together:
//   0. observed endpoints that no peer repeated go;
//   1. the stream-link fallback (a dial task started, at most one per pass);
//   2. per peer: handshake retry (with its relayed broadcast), punch request, relay escalation,
//      direct upgrade, the end of a dead relayed session, the direct probe of a peer on a stream
//      link, then (with a session) keepalive, rekey, stale restart;
//   3. flow expiry;
//   4. the gossip round, when due.
// The gossip round ends with the vouch round.
void Manager::tickLocked(base::MonoTime now) {
  expireObservedLocked(now);
  maybeFallbackLocked(now);
  for (auto& [key, p] : peers_) {
    retryHandshakeLocked(*p, now);
    requestPunchLocked(*p, now);
    escalateRelayLocked(*p, now);
    upgradeRelayedLocked(*p, now);
    dropDeadRelayLocked(*p, now);
    probeDirectLocked(*p, now);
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
  // counts as the escalation's broadcast.
  if (relayEligibleLocked(p, now) && hasLivePeerLocked()) {
    last_relay_[p.key] = now;
    broadcastRelayHandshakeLocked(p, now);
  }
}

void Manager::maintainSessionLocked(Peer& p, base::MonoTime now) {
  if (now - p.last_send >= kKeepalive) sendKeepaliveLocked(p, now);
  // A rekey started here also holds back the stale restart below: both want a new handshake.
  if (p.sess->ShouldRekey() && !p.hs) startHandshakeLocked(p, now);
  if (!p.hs && now - p.last_recv >= kStaleAfter) {
    log_.Info("session stale; re-handshaking",
              {{"peer", p.name}, {"last_recv_age", ageText(now - p.last_recv)}});
    startHandshakeLocked(p, now);
  }
}

}  // namespace veln::peer
