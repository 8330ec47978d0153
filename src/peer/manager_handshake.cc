// Handshakes and the session lifecycle: making and sending initiations, answering them,
// completing our own, and installing the resulting sessions.
//
// Session confirmation: the session made by answering an initiation waits in Peer::next until
// the peer's first authenticated frame on it (handleDataLocked then installs it); the initiator
// sends an empty frame as soon as its handshake completes, so that frame follows at once. A
// peer that sends no such frame confirms with its next packet or keepalive; the wire is the same.
#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "peer/manager.h"

namespace veln::peer {

namespace {

// Where a message came from, for a log line: the endpoint, "link", or "relay(<name>)".
std::string sourceText(const source& src) {
  if (isRelayed(src)) return "relay(" + src.relay->name + ")";
  if (isLinked(src)) return "link";
  return src.ep != nullptr ? src.ep->String() : "";
}

}  // namespace

base::Tai64n Manager::tai64n() const { return base::MakeTai64n(wall_clock_()); }

std::optional<std::vector<uint8_t>> Manager::makeHandshakeInitLocked(Peer& p, base::MonoTime now) {
  base::Result<noiseik::Handshake> hs = noiseik::NewInitiator(priv_.bytes, psk_, p.key.bytes);
  if (!hs) return std::nullopt;
  const base::Tai64n stamp = tai64n();
  base::Result<std::vector<uint8_t>> msg1 = hs->WriteInit(stamp);
  if (!msg1) return std::nullopt;
  // Drawn before the old index is released, so the new one never equals it: a response to the
  // replaced initiation must not match.
  std::optional<uint32_t> idx = newIndexLocked();
  if (!idx) return std::nullopt;
  if (p.hs_index != 0) by_index_.erase(p.hs_index);
  noteUnansweredLocked(p, now);
  p.hs = std::move(*hs);
  p.hs_index = *idx;
  p.hs_sent = now;
  p.hs_resent = false;
  p.hs_jitter = jitter_fn_(kHandshakeJitter);
  by_index_[*idx] = &p;
  wire::HandshakeInit init{.SenderIndex = *idx, .Noise = std::move(*msg1)};
  p.last_init = init.Marshal();
  return p.last_init;
}

void Manager::noteUnansweredLocked(Peer& p, base::MonoTime now) {
  // Any authenticated frame since the previous initiation was an answer.
  if (p.last_recv != kNever && p.last_recv >= p.hs_sent) p.hs_unanswered = 0;
  const uint32_t n = ++p.hs_unanswered;
  // Logged after 3 initiations (about 15 s), then after 6, 12, 24, ...: a newcomer hears soon
  // why nothing happens, a peer that stays down does not fill the log.
  if (n % kUnansweredLogAfter != 0 || !std::has_single_bit(n / kUnansweredLogAfter)) return;
  if (!logTurnLocked("unanswered", p.name, now)) return;
  log_.Info(
      "peer does not answer handshakes; it may be down or unreachable, or its configuration may "
      "not list this node yet (its operator adds it with velnctl peers add)",
      {{"peer", p.name},
       {"initiations", n},
       {"endpoint", p.endpoint.IsValid() ? p.endpoint.String() : std::string("-")}});
}

void Manager::startHandshakeLocked(Peer& p, base::MonoTime now) {
  if (p.link) {
    std::optional<std::vector<uint8_t>> m = makeHandshakeInitLocked(p, now);
    if (m) sendToPeerLocked(p, *m, now);
    return;
  }
  std::vector<base::AddrPort> targets = table_.Targets(p.key, kMaxHandshakeTargets);
  if (targets.empty() && p.endpoint.IsValid()) targets.push_back(p.endpoint);
  if (targets.empty()) {
    // A peer known only by its key (its endpoints come with the gossip): the relays reach it
    // now, and the upgrade moves it to a direct path once its endpoints are known.
    startRelayedHandshakeLocked(p, now);
    return;
  }
  std::optional<std::vector<uint8_t>> m = makeHandshakeInitLocked(p, now);
  if (!m) return;
  wire::appendMac1(*m, mac_key_);
  const size_t n = std::min(targets.size(), kMaxHandshakeTargets);
  for (size_t i = 0; i < n; i++) send(*m, targets[i]);
}

void Manager::resendInitLocked(Peer& p, base::MonoTime now) {
  if (p.last_init.empty()) return;
  if (now != p.hs_sent) p.hs_resent = true;
  if (p.link || p.relay_via != nullptr) {
    sendToPeerLocked(p, p.last_init, now);
    return;
  }
  std::vector<base::AddrPort> targets = table_.Targets(p.key, kMaxHandshakeTargets);
  if (targets.empty() && p.endpoint.IsValid()) targets.push_back(p.endpoint);
  std::vector<uint8_t> m = p.last_init;
  wire::appendMac1(m, mac_key_);
  const size_t n = std::min(targets.size(), kMaxHandshakeTargets);
  for (size_t i = 0; i < n; i++) send(m, targets[i]);
}

void Manager::receiveInit(const wire::HandshakeInit& m, const source& src, base::MonoTime now) {
  // Reading the initiation (two X25519 operations, two AEAD opens) needs only the node's keys,
  // so it runs before the lock: a burst of initiations never holds up the packet paths.
  handshake_crypto_.fetch_add(1, std::memory_order_relaxed);
  base::Result<noiseik::Handshake> hs = noiseik::NewResponder(priv_.bytes, pub_.bytes, psk_);
  if (!hs) return;
  base::Result<noiseik::InitRead> read = hs->ReadInit(m.Noise);
  if (!read) return;
  const identity::PublicKey key{read->remote_static};
  {
    base::MutexLock lock(mu_);
    if (acceptInitLocked(key, read->payload, src, now) == nullptr) return;
  }
  // Only an initiation that passed the replay test costs the response's Diffie-Hellman.
  base::Result<noiseik::RespWritten> resp = hs->WriteResp();
  if (!resp) return;
  base::MutexLock lock(mu_);
  // A copy of the same initiation, read on another thread meanwhile, may have been answered:
  // the test runs again so that exactly one of them is. The peer may also have been removed.
  Peer* p = acceptInitLocked(key, read->payload, src, now);
  if (p == nullptr) return;
  answerInitLocked(*p, m.SenderIndex, read->payload, std::move(*resp), src, now);
}

void Manager::handleInitLocked(const wire::HandshakeInit& m, const source& src,
                               base::MonoTime now) {
  handshake_crypto_.fetch_add(1, std::memory_order_relaxed);
  base::Result<noiseik::Handshake> hs = noiseik::NewResponder(priv_.bytes, pub_.bytes, psk_);
  if (!hs) return;
  base::Result<noiseik::InitRead> read = hs->ReadInit(m.Noise);
  if (!read) return;
  Peer* p = acceptInitLocked(identity::PublicKey{read->remote_static}, read->payload, src, now);
  if (p == nullptr) return;
  base::Result<noiseik::RespWritten> resp = hs->WriteResp();
  if (!resp) return;
  answerInitLocked(*p, m.SenderIndex, read->payload, std::move(*resp), src, now);
}

Peer* Manager::acceptInitLocked(const identity::PublicKey& key, std::span<const uint8_t> stamp,
                                const source& src, base::MonoTime now) {
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    // Not a configured peer: no answer on the wire. Often a new node whose operator waits for
    // this one to add it; one line per kLogEvery for all such keys together.
    if (logTurnLocked("nonmember", "", now)) {
      log_.Info(
          "handshake from a key that is not a peer; ignored (to accept it: velnctl peers add "
          "-pubkey <key> <name>)",
          {{"key", key.String().substr(0, 8)}, {"from", sourceText(src)}});
    }
    return nullptr;
  }
  Peer& p = *it->second;
  // The timestamp must be newer than every one accepted before from this peer, so a captured
  // initiation cannot be replayed to make this node answer it again.
  if (stamp.size() != p.last_init_stamp.size() ||
      !std::lexicographical_compare(p.last_init_stamp.begin(), p.last_init_stamp.end(),
                                    stamp.begin(), stamp.end())) {
    recordReplayDropLocked(p, now);
    return nullptr;
  }
  // A copy that came the long way round (relay, link) must not pull a working direct path off.
  // One that came over the link the peer is reached by now came the peer's own way (its rekey,
  // say) and is answered.
  // A path that carried nothing for kProbeAfter (with the faster reactions) may have broken on
  // the far side, which is why the peer sends the long way: the copy is answered, and the path
  // moves only when the peer's frames take the long way too.
  const bool over_own_link = isLinked(src) && p.relay_via == nullptr && p.link == *src.link;
  const bool working =
      freshDirectLocked(p, now) && (!probe_quiet_paths_ || now - p.path_recv < kProbeAfter);
  if ((isRelayed(src) || isLinked(src)) && !over_own_link && working) return nullptr;
  return &p;
}

void Manager::answerInitLocked(Peer& p, uint32_t sender_index, std::span<const uint8_t> stamp,
                               noiseik::RespWritten resp, const source& src, base::MonoTime now) {
  // An initiation that passed the replay test is authenticated: an accepted link carrying it
  // has proven itself, even before the session is confirmed.
  if (isLinked(src)) (*src.link)->Authenticated();
  std::optional<uint32_t> idx = newIndexLocked();
  if (!idx) return;
  std::copy(stamp.begin(), stamp.end(), p.last_init_stamp.begin());
  // The session waits for the peer's first frame on it (handleDataLocked makes it current).
  // An initiation with a later stamp replaces it: its initiator has moved on.
  if (p.next) by_index_.erase(p.next->LocalIndex());
  p.next = session::Session::New(*idx, sender_index, p.key, std::move(resp.send),
                                 std::move(resp.recv), clock_);
  by_index_[*idx] = &p;
  wire::HandshakeResp r{
      .SenderIndex = *idx, .ReceiverIndex = sender_index, .Noise = std::move(resp.message)};
  std::vector<uint8_t> out = r.Marshal();
  replyLocked(p, out, src, now);
  log_.Debug("handshake answered; awaiting the peer's first frame", {{"peer", p.name}});
}

void Manager::replyLocked(Peer& p, std::vector<uint8_t>& m, const source& src, base::MonoTime now) {
  if (isRelayed(src)) {
    // Never relayed twice: a relay that is itself relayed carries nothing.
    sendRelayFrameLocked(*src.relay, kCtrlRelayFwd, p.key, m, now);
    return;
  }
  if (wire::isHandshakeMsg(m)) wire::appendMac1(m, mac_key_);
  if (isLinked(src)) {
    const Link& link = *src.link;
    if (!link->Send(m)) {
      if (auto* c = dynamic_cast<ClosableSender*>(link.get())) c->Close();
      if (p.link == link) {
        p.link.reset();
        p.path_recv = kNever;
      }
    }
    return;
  }
  send(m, *src.ep);
}

void Manager::sendKeepaliveLocked(Peer& p, base::MonoTime now) {
  if (!p.sess) return;
  std::vector<uint8_t> frame(session::kFrameOverhead);
  base::Result<size_t> n =
      p.sess->EncryptFrame(std::span(frame).subspan(wire::kDataHeaderSize, 0), frame);
  if (!n) return;
  frame.resize(*n);
  sendToPeerLocked(p, frame, now);
  p.last_send = now;
}

void Manager::handleRespLocked(const wire::HandshakeResp& m, const source& src,
                               base::MonoTime now) {
  auto it = by_index_.find(m.ReceiverIndex);
  if (it == by_index_.end()) return;
  Peer& p = *it->second;
  if (!p.hs || p.hs_index != m.ReceiverIndex) return;  // a session's index, or a stale reply
  const bool fresh = freshDirectLocked(p, now);
  handshake_crypto_.fetch_add(1, std::memory_order_relaxed);
  base::Result<noiseik::RespRead> read = p.hs->ReadResp(m.Noise);
  if (!read) return;  // hs stays; the next retry replaces it
  // Which copy a response answers is unknown once one went out again: only a single one times
  // the path.
  if (!p.hs_resent) p.rtt = now - p.hs_sent;
  const bool rekeyed = p.sess != nullptr;
  installSessionLocked(p,
                       session::Session::New(m.ReceiverIndex, m.SenderIndex, p.key,
                                             std::move(read->send), std::move(read->recv), clock_),
                       /*answered=*/false, now);
  // The handshake's index now belongs to the session and stays registered.
  p.hs.reset();
  p.hs_index = 0;
  updatePathLocked(p, src, fresh);
  logSessionLocked(p, rekeyed);
  if (!rekeyed) offerThroughNewSessionLocked(p, now);
  promptReportLocked(p, now);
  // The responder sends on this session only once it has seen the peer use it; with nothing
  // queued to send, an empty frame confirms it at once.
  sendKeepaliveLocked(p, now);
}

void Manager::installSessionLocked(Peer& p, std::unique_ptr<session::Session> s, bool answered,
                                   base::MonoTime now) {
  // Sessions leave the receive slots by age and use: the previous one stays while the peer
  // may still send on it (it does after two handshakes crossed, until its own next renewal).
  if (p.older) by_index_.erase(p.older->LocalIndex());
  p.older.reset();
  if (p.prev && now - p.prev_recv < kRetiredQuiet) {
    p.older = std::move(p.prev);
    p.older_recv = p.prev_recv;
  } else if (p.prev) {
    by_index_.erase(p.prev->LocalIndex());
  }
  by_index_[s->LocalIndex()] = &p;
  p.prev = std::move(p.sess);
  p.prev_recv = p.sess_recv;
  p.sess = std::move(s);
  p.sess_recv = kNever;
  p.sess_answered = answered;
  p.last_send = now;
  p.last_recv = now;
  p.session_since = now;
  p.last_handshake = now;
  p.reported_ep = base::AddrPort();  // a new session gets its report at once
  requestPromptGossipLocked(now);
}

void Manager::logSessionLocked(const Peer& p, bool rekeyed) {
  const std::string path = pathStringLocked(p);
  if (rekeyed) {
    log_.Debug("session rekeyed", {{"peer", p.name}, {"path", path}, {"endpoint", p.endpoint}});
  } else {
    log_.Info("session established", {{"peer", p.name}, {"path", path}, {"endpoint", p.endpoint}});
  }
}

}  // namespace veln::peer
