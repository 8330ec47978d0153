// Relaying. When two members cannot reach each other directly, a third member that reaches both
// carries their outer messages: the relayed node wraps each message for the far end in a
// relay-forward control message of its session with the relay; the relay, if its configuration
// says relay = true, unwraps it and sends it on as relay data in its session with the far end,
// which unwraps it and handles it as if it had come from the network through that relay. The
// end-to-end session is set up through the relay by an ordinary handshake, so the relay sees
// which keys talk and how much, never what they say.
//
// A relay forwards only between two configured peers, only for a sender it reaches without a
// relay and only to a destination it reaches without a relay: there is never a second hop.
// Non-data messages are throttled per (sender, destination, type); everything passes the fair
// rate limiter of relay_rate and relay_rate_per_peer.
#include <cstring>
#include <iterator>

#include "peer/manager.h"

namespace veln::peer {

bool Manager::relayEligibleLocked(const Peer& p, base::MonoTime now) const {
  return !freshDirectLocked(p, now);
}

void Manager::escalateRelayLocked(Peer& p, base::MonoTime now) {
  if (!p.hs || !relayEligibleLocked(p, now) || !hasLivePeerLocked()) return;
  auto last = last_relay_.find(p.key);
  const bool due = last != last_relay_.end() ? now - last->second >= kRelayEscalateEvery
                                             : now - p.hs_sent >= kRelayEscalateFirst;
  if (!due) return;
  last_relay_[p.key] = now;
  log_.Debug("escalating handshake via relay peers", {{"peer", p.name}});
  broadcastRelayHandshakeLocked(p, now);
}

bool Manager::relayOnlyLocked(const Peer& p) const {
  return !p.link && !p.endpoint.IsValid() && table_.Candidates(p.key).empty();
}

void Manager::startRelayedHandshakeLocked(Peer& p, base::MonoTime now) {
  if (p.relay_via == nullptr && !hasLivePeerLocked()) return;  // a first session offers it
  auto last = last_relay_.find(p.key);
  // The initiation offered last may be on its way back through a relay: a new one would leave
  // its answer without a match.
  if (p.hs && last != last_relay_.end() && now - last->second < kRelayOfferSpacing) return;
  std::optional<std::vector<uint8_t>> m = makeHandshakeInitLocked(p, now);
  if (!m) return;
  last_relay_[p.key] = now;
  if (p.relay_via != nullptr) {
    sendToPeerLocked(p, *m, now);
    return;
  }
  log_.Debug("no direct endpoint; handshake via relay peers", {{"peer", p.name}});
  broadcastRelayHandshakeLocked(p, now);
}

void Manager::offerThroughNewSessionLocked(Peer& q, base::MonoTime now) {
  if (q.relay_via != nullptr) return;  // never a second hop
  for (auto& [key, p] : peers_) {
    if (p.get() == &q || p->sess || !relayOnlyLocked(*p)) continue;
    if (!p->hs) {
      startRelayedHandshakeLocked(*p, now);  // to every possible relay, q among them
      continue;
    }
    auto last = last_relay_.find(key);
    if (last != last_relay_.end() && now - last->second < kRelayOfferSpacing) continue;
    last_relay_[key] = now;
    sendRelayFrameLocked(q, kCtrlRelayFwd, key, p->last_init, now);
  }
}

void Manager::broadcastRelayHandshakeLocked(Peer& p, base::MonoTime now) {
  if (now != p.hs_sent) p.hs_resent = true;
  if (p.last_init.empty()) return;  // no initiation was ever made for it
  size_t sent = 0;
  for (auto& [key, q] : peers_) {
    if (sent >= kMaxRelayRecipients) break;
    if (q.get() == &p || !q->sess || q->relay_via != nullptr) continue;
    if (sendRelayFrameLocked(*q, kCtrlRelayFwd, p.key, p.last_init, now)) sent++;
  }
}

bool Manager::sendRelayFrameLocked(Peer& via, uint8_t ctype, const identity::PublicKey& key,
                                   std::span<const uint8_t> msg, base::MonoTime now) {
  if (!via.sess || via.relay_via != nullptr || msg.size() > kMaxRelayMessage) return false;
  // The datagram: data-frame header, then the plaintext (control kind and the relay frame),
  // sealed in place. `via` is not relayed, so sending it never comes back here.
  const size_t plain_len = 1 + relayFrameSize(msg.size());
  relay_buf_.resize(session::kFrameOverhead + plain_len);
  auto plain = std::span(relay_buf_).subspan(wire::kDataHeaderSize, plain_len);
  plain[0] = kPayloadControl;
  buildRelayFrame(plain.subspan(1), ctype, key, msg);
  base::Result<size_t> n = via.sess->EncryptFrame(plain, relay_buf_);
  if (!n) return false;
  relay_buf_.resize(*n);
  sendToPeerLocked(via, relay_buf_, now);
  via.last_send = now;
  return true;
}

void Manager::handleRelayFwdLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                                   base::MonoTime now) {
  if (!relay_.relay) return;
  auto sender = peers_.find(from);
  if (sender == peers_.end() || sender->second->relay_via != nullptr) return;
  base::Result<relayFrame> f = parseRelayFrame(body);
  if (!f) return;
  auto dest = peers_.find(f->key);
  if (dest == peers_.end()) return;
  Peer& d = *dest->second;
  // A destination on a stream link qualifies; one reached through a relay would be a second hop.
  if (!d.sess || d.relay_via != nullptr) return;

  if (f->msg.empty() || f->msg[0] != wire::kTypeData) {
    // Only handshake messages and data frames mean anything to the destination; anything else
    // would be dropped there, so it is not carried (and cannot use up throttle records by
    // varying its first byte).
    const uint8_t typ = f->msg.empty() ? 0 : f->msg[0];
    if (typ != wire::kTypeHandshakeInit && typ != wire::kTypeHandshakeResp) return;
    const relayKey k{from, f->key, typ};
    auto it = relay_forwarded_.find(k);
    if (it != relay_forwarded_.end() && now - it->second < kRelayThrottle) {
      relay_throttle_drops_++;
      logEveryLocked("relaythrottle", "throttled a relayed control frame",
                     {{"wire_type", typ}, {"total", relay_throttle_drops_}}, now);
      return;
    }
    relay_forwarded_[k] = now;
  }
  if (!relay_limiter_.allow(f->msg.size(), now, from)) {
    relay_rate_drops_++;
    return;
  }
  sendRelayFrameLocked(d, kCtrlRelayData, from, f->msg, now);
}

// The origin named in the frame is not trusted: the message itself is authenticated end to end
// by the session or handshake it belongs to, whoever it claims to come from.
void Manager::handleRelayDataLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                                    base::MonoTime now) {
  base::Result<relayFrame> f = parseRelayFrame(body);
  if (!f) return;
  if (!peers_.contains(f->key)) return;
  auto relay = peers_.find(from);
  if (relay == peers_.end() || !relay->second->sess) return;
  const source src = relayedSource(*relay->second);
  if (!f->msg.empty() && f->msg[0] == wire::kTypeData) {
    // Read in place, like a datagram: only the delivered packet is allocated.
    base::Result<wire::DataView> d = wire::ParseDataView(f->msg);
    if (!d) return;
    handleDataLocked(d->ReceiverIndex, d->Counter, d->Ciphertext, src, now);
    return;
  }
  base::Result<wire::Message> m = wire::Parse(f->msg);
  if (!m) return;
  dispatchLocked(*m, src, now);
}

void Manager::mendLostRelayLocked(Peer& p, base::MonoTime now) {
  if (!p.sess || p.relay_via == nullptr || now - p.last_recv < kStaleAfter) return;
  if (p.silence_reported_at == p.last_recv) return;  // this silence was reported already
  p.silence_reported_at = p.last_recv;
  // Both ends send a keepalive after 25 s of silence, so three missed ones mean the relay no
  // longer carries this session (it went, or stopped relaying). The session stays (the status
  // shows the peer quiet on that path) and a new handshake starts: directly at its candidates,
  // and, as the peer is relay-eligible, through every relay with the retries.
  log_.Info("relayed path lost; re-handshaking",
            {{"peer", p.name},
             {"relay", p.relay_via->name},
             {"last_recv_age", ageText(now - p.last_recv)}});
  // An initiation already out (answering a punch, say) goes on being retried, through the
  // relays too.
  if (p.hs) return;
  startHandshakeLocked(p, now);
  if (hasLivePeerLocked()) {
    last_relay_[p.key] = now;
    broadcastRelayHandshakeLocked(p, now);
  }
}

void Manager::expireRelayThrottleLocked(base::MonoTime now) {
  std::erase_if(relay_forwarded_,
                [now](const auto& e) { return now - e.second >= kRelayThrottle; });
}

void Manager::forgetRelayStateLocked(const identity::PublicKey& key) {
  last_relay_.erase(key);
  relay_limiter_.remove(key);
  std::erase_if(relay_forwarded_,
                [&key](const auto& e) { return e.first.from == key || e.first.dest == key; });
  for (auto& [k, q] : peers_) {
    if (q->relay_via != nullptr && q->relay_via->key == key) q->relay_via = nullptr;
  }
}

void Manager::relayStateNamingLocked(const identity::PublicKey& key,
                                     std::vector<std::string>& out) const {
  if (last_relay_.contains(key)) out.push_back("lastRelay");
  if (relay_limiter_.hasBucket(key)) out.push_back("relayLimiter");
  for (const auto& [k, t] : relay_forwarded_) {
    if (k.from == key || k.dest == key) {
      out.push_back("relayForwarded");
      break;
    }
  }
  for (const auto& [k, q] : peers_) {
    if (q->relay_via != nullptr && q->relay_via->key == key) {
      out.push_back("relayVia");
      break;
    }
  }
}

void Manager::setRelayRatesLocked(int64_t rate, int64_t rate_per_peer) {
  relay_.rate = rate;
  relay_.rate_per_peer = rate_per_peer;
  relay_limiter_ = newFairLimiter(rate, rate_per_peer);
}

}  // namespace veln::peer
