// Handshakes and the session lifecycle: making and sending initiations, answering them,
// completing our own, and installing the resulting sessions.
#include <algorithm>
#include <utility>

#include "peer/manager.h"

namespace veln::peer {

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
  p.hs = std::move(*hs);
  p.hs_index = *idx;
  p.hs_sent = now;
  p.hs_jitter = jitter_fn_(kHandshakeJitter);
  by_index_[*idx] = &p;
  wire::HandshakeInit init{.SenderIndex = *idx, .Noise = std::move(*msg1)};
  p.last_init = init.Marshal();
  return p.last_init;
}

void Manager::startHandshakeLocked(Peer& p, base::MonoTime now) {
  if (p.link) {
    std::optional<std::vector<uint8_t>> m = makeHandshakeInitLocked(p, now);
    if (m) sendToPeerLocked(p, *m, now);
    return;
  }
  std::vector<base::AddrPort> targets = table_.Candidates(p.key);
  if (targets.empty()) {
    if (!p.endpoint.IsValid()) return;
    targets.push_back(p.endpoint);
  }
  std::optional<std::vector<uint8_t>> m = makeHandshakeInitLocked(p, now);
  if (!m) return;
  wire::appendMac1(*m, mac_key_);
  const size_t n = std::min(targets.size(), kMaxHandshakeTargets);
  for (size_t i = 0; i < n; i++) send(*m, targets[i]);
}

void Manager::handleInitLocked(const wire::HandshakeInit& m, const source& src,
                               base::MonoTime now) {
  base::Result<noiseik::Handshake> hs = noiseik::NewResponder(priv_.bytes, psk_);
  if (!hs) return;
  base::Result<noiseik::InitRead> read = hs->ReadInit(m.Noise);
  if (!read) return;
  auto it = peers_.find(identity::PublicKey{read->remote_static});
  if (it == peers_.end()) return;  // not a configured peer
  Peer& p = *it->second;

  // The timestamp must be newer than every one accepted before from this peer, so a captured
  // initiation cannot be replayed to make this node drop its session and answer again.
  if (read->payload.size() != p.last_init_stamp.size() ||
      !std::lexicographical_compare(p.last_init_stamp.begin(), p.last_init_stamp.end(),
                                    read->payload.begin(), read->payload.end())) {
    recordReplayDropLocked(p, now);
    return;
  }
  // A copy that came the long way round (relay, link) must not pull a working direct path off.
  const bool fresh = freshDirectLocked(p, now);
  if ((isRelayed(src) || isLinked(src)) && fresh) return;

  base::Result<noiseik::RespWritten> resp = hs->WriteResp();
  if (!resp) return;
  std::optional<uint32_t> idx = newIndexLocked();
  if (!idx) return;
  const bool rekeyed = p.sess != nullptr;
  std::copy(read->payload.begin(), read->payload.end(), p.last_init_stamp.begin());

  installSessionLocked(p,
                       session::Session::New(*idx, m.SenderIndex, p.key, std::move(resp->send),
                                             std::move(resp->recv), clock_),
                       now);
  updatePathLocked(p, src, fresh);
  logSessionLocked(p, rekeyed);

  wire::HandshakeResp r{
      .SenderIndex = *idx, .ReceiverIndex = m.SenderIndex, .Noise = std::move(resp->message)};
  std::vector<uint8_t> out = r.Marshal();
  sendToPeerLocked(p, out, now);
}

void Manager::handleRespLocked(const wire::HandshakeResp& m, const source& src,
                               base::MonoTime now) {
  auto it = by_index_.find(m.ReceiverIndex);
  if (it == by_index_.end()) return;
  Peer& p = *it->second;
  if (!p.hs || p.hs_index != m.ReceiverIndex) return;  // a session's index, or a stale reply
  const bool fresh = freshDirectLocked(p, now);
  base::Result<noiseik::RespRead> read = p.hs->ReadResp(m.Noise);
  if (!read) return;  // hs stays; the next retry replaces it
  const bool rekeyed = p.sess != nullptr;
  installSessionLocked(p,
                       session::Session::New(m.ReceiverIndex, m.SenderIndex, p.key,
                                             std::move(read->send), std::move(read->recv), clock_),
                       now);
  // The handshake's index now belongs to the session and stays registered.
  p.hs.reset();
  p.hs_index = 0;
  updatePathLocked(p, src, fresh);
  logSessionLocked(p, rekeyed);
}

void Manager::installSessionLocked(Peer& p, std::unique_ptr<session::Session> s,
                                   base::MonoTime now) {
  if (p.prev) by_index_.erase(p.prev->LocalIndex());
  by_index_[s->LocalIndex()] = &p;
  p.prev = std::move(p.sess);
  p.sess = std::move(s);
  p.last_send = now;
  p.last_recv = now;
  p.session_since = now;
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
