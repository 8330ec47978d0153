// The receive path: from a raw datagram or link frame to a handled handshake or a delivered
// packet, with the drop counters and the throttled logging every part of the manager uses.
#include <cstring>
#include <variant>

#include "peer/manager.h"

namespace veln::peer {
void Manager::HandleUDP(const base::AddrPort& from, std::span<const uint8_t> datagram) {
  receive(directSource(from), datagram);
}

void Manager::HandleLink(const Link& link, std::span<const uint8_t> frame) {
  receive(linkedSource(link), frame);
}

void Manager::receive(const source& src, std::span<const uint8_t> b) {
  if (wire::isHandshakeMsg(b)) {
    // Checked before the lock: a flood of forged handshakes costs one keyed hash each and
    // never contends with the packet paths.
    std::optional<std::span<const uint8_t>> body = wire::verifyMac1(b, mac_key_);
    if (!body) {
      recordMac1Drop();
      return;
    }
    base::Result<wire::Message> m = wire::Parse(*body);
    if (!m) return;
    const base::MonoTime now = clock_();
    if (!allowHandshake(src, now)) return;
    if (const auto* init = std::get_if<wire::HandshakeInit>(&*m)) {
      receiveInit(*init, src, now);
      return;
    }
    base::MutexLock lock(mu_);
    dispatchLocked(*m, src, now);
    return;
  }
  // Data frames are read in place: the ciphertext is opened straight into the packet that is
  // delivered, with no copy in between.
  base::Result<wire::DataView> d = wire::ParseDataView(b);
  if (!d) return;
  bool checks = false;
  {
    base::MutexLock lock(mu_);
    handleDataLocked(d->ReceiverIndex, d->Counter, d->Ciphertext, src, clock_());
    checks = !sig_queue_.empty();
  }
  // Signed statements of a control message are checked without the lock, so that no packet
  // path waits behind them.
  if (checks) runSigChecks();
}

void Manager::dispatchLocked(const wire::Message& m, const source& src, base::MonoTime now) {
  if (const auto* init = std::get_if<wire::HandshakeInit>(&m)) {
    handleInitLocked(*init, src, now);
  } else if (const auto* resp = std::get_if<wire::HandshakeResp>(&m)) {
    handleRespLocked(*resp, src, now);
  } else {
    const auto& d = std::get<wire::Data>(m);
    handleDataLocked(d.ReceiverIndex, d.Counter, d.Ciphertext, src, now);
  }
}

void Manager::handleDataLocked(uint32_t receiver_index, uint64_t counter,
                               std::span<const uint8_t> ciphertext, const source& src,
                               base::MonoTime now) {
  auto it = by_index_.find(receiver_index);
  if (it == by_index_.end()) {
    recordStaleIndexDropLocked("<unknown>", receiver_index, now);
    return;
  }
  Peer& p = *it->second;
  session::Session* s = nullptr;
  base::MonoTime* slot_recv = nullptr;  // the slot's last receipt, set once the frame opens
  if (p.sess && p.sess->LocalIndex() == receiver_index) {
    s = p.sess.get();
    slot_recv = &p.sess_recv;
  } else if (p.prev && p.prev->LocalIndex() == receiver_index) {
    s = p.prev.get();
    slot_recv = &p.prev_recv;
  } else if (p.next && p.next->LocalIndex() == receiver_index) {
    s = p.next.get();
  } else if (p.older && p.older->LocalIndex() == receiver_index) {
    s = p.older.get();
    slot_recv = &p.older_recv;
  } else {
    // The index of an initiation still in flight: the peer holds a session this node does not.
    recordStaleIndexDropLocked(p.name, receiver_index, now);
    return;
  }
  const bool fresh = freshDirectLocked(p, now);

  // Opened into a buffer the manager keeps, one per nesting level: a relay frame carries another
  // session's data frame, which is opened while the relay frame's plaintext is still being read.
  // Only a frame nested deeper than legitimate traffic ever goes gets a buffer of its own.
  const size_t cap =
      ciphertext.size() >= crypto::kTagSize ? ciphertext.size() - crypto::kTagSize : 0;
  std::vector<uint8_t> deeper;
  std::vector<uint8_t>& buf = open_depth_ < open_bufs_.size() ? open_bufs_[open_depth_] : deeper;
  if (buf.size() < cap) buf.resize(cap);
  struct levelGuard {
    size_t& depth;
    ~levelGuard() { depth--; }
  } level{++open_depth_};
  base::Result<size_t> n = s->DecryptTo(counter, ciphertext, std::span(buf).first(cap));
  if (!n) {
    p.rx_drops++;
    if (logTurnLocked("decrypt-", p.name, now)) {
      log_.Info("dropping frame: decrypt failed",
                {{"peer", p.name}, {"err", n.error()}, {"total_dropped", p.rx_drops}});
    }
    return;
  }
  const std::span<const uint8_t> plain = std::span(buf).first(*n);

  // The peer uses the session this node made by answering it: from now on it is the one to
  // send on, and this frame's source is the peer's path.
  const bool confirmed = s == p.next.get();
  const bool rekeyed = p.sess != nullptr;
  if (confirmed) {
    installSessionLocked(p, std::move(p.next), /*answered=*/true, now);
    slot_recv = &p.sess_recv;
  }
  *slot_recv = now;

  // Every authenticated frame, keepalives included, proves the peer alive on this path.
  p.last_recv = now;
  updatePathLocked(p, src, fresh);
  if (confirmed) logSessionLocked(p, rekeyed);
  if (confirmed && !rekeyed) offerThroughNewSessionLocked(p, now);
  if (p.report_at != kNever || p.endpoint != p.reported_ep) promptReportLocked(p, now);
  if (plain.empty()) return;

  switch (plain[0]) {
    case kPayloadIP:
      handleIPLocked(p, plain.subspan(1), now);
      break;
    case kPayloadControl:
      if (control_fn_) control_fn_(p.key, plain.subspan(1), now);
      break;
    default:
      log_.Debug("unknown session payload kind", {{"kind", plain[0]}, {"peer", p.name}});
      break;
  }
}

void Manager::handleIPLocked(Peer& p, std::span<const uint8_t> packet, base::MonoTime now) {
  // The inner source must be the overlay address of the peer whose session carried it: a peer
  // can never speak for another node's address.
  if (!validInnerSource(packet, p.overlay)) {
    p.rx_drops++;
    if (log_.Enabled(base::Level::kDebug)) {
      log_.Debug("dropping packet with spoofed inner source", {{"peer", p.name}});
    }
    return;
  }
  if (!aclAllowsLocked(packet, p.key, now)) {
    p.acl_drops++;
    if (logTurnLocked("acl-", p.name, now)) {
      log_.Info("dropping packet to undeclared service port",
                {{"peer", p.name}, {"total", p.acl_drops}});
    }
    return;
  }
  // This node never forwards inner packets: a peer must not use it as a hop to reach others.
  if (!validInnerDest(packet, own_overlay_)) {
    p.rx_drops++;
    if (logTurnLocked("transit-", p.name, now)) {
      log_.Info("dropping packet not addressed to this node (no transit hop)",
                {{"peer", p.name}, {"total", p.rx_drops}});
    }
    return;
  }
  p.rx_pkts++;
  p.rx_bytes += packet.size();
  deliver_(packet);
}

namespace {

// True for the one caller that may log now, when the last line (clock reading in nanoseconds in
// `last`, or `never`) is at least `every` ago. Of several threads that find the interval over,
// only the one that moves the stamp logs.
bool claimLogTurn(std::atomic<int64_t>& last, int64_t never, base::Duration every,
                  base::MonoTime now) {
  const int64_t t = now.time_since_epoch() / std::chrono::nanoseconds(1);
  int64_t seen = last.load(std::memory_order_relaxed);
  if (seen != never && t - seen < every / std::chrono::nanoseconds(1)) return false;
  return last.compare_exchange_strong(seen, t, std::memory_order_relaxed);
}

}  // namespace

void Manager::recordMac1Drop() {
  const uint64_t n = mac1_drops_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!claimLogTurn(last_mac_log_, kNoMac1Log, kMac1LogEvery, clock_())) return;
  log_.Warn("dropping unauthenticated handshakes (bad mac1)", {{"total", n}});
}

bool Manager::allowHandshake(const source& src, base::MonoTime now) {
  // Sources are IP addresses (any port: a flooder changes ports at will) or stream links.
  SourceKey key{};
  if (isLinked(src)) {
    key[0] = 2;
    const auto id = reinterpret_cast<uintptr_t>(src.link->get());
    std::memcpy(key.data() + 1, &id, sizeof id);
  } else if (src.ep != nullptr) {
    key[0] = 1;
    const std::array<uint8_t, 16> a = src.ep->addr().As16();
    std::copy(a.begin(), a.end(), key.begin() + 1);
  }
  if (hs_limiter_.Allow(key, now)) return true;
  const uint64_t n = handshake_rate_drops_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (claimLogTurn(last_rate_log_, kNoMac1Log, kRateLogEvery, now)) {
    log_.Warn("dropping handshake messages over the rate limit", {{"total", n}});
  }
  return false;
}

void Manager::recordReplayDropLocked(const Peer& p, base::MonoTime now) {
  replay_drops_++;
  if (logTurnLocked("replay-", p.name, now)) {
    log_.Info("dropping duplicate/replayed handshake init",
              {{"peer", p.name}, {"total", replay_drops_}});
  }
}

void Manager::recordStaleIndexDropLocked(std::string_view name, uint32_t index,
                                         base::MonoTime now) {
  stale_index_drops_++;
  if (logTurnLocked("staleidx", "", now)) {
    log_.Info(
        "dropping data frame: no live session for its index (peer holds a session this node "
        "does not)",
        {{"peer", name}, {"index", index}, {"total", stale_index_drops_}});
  }
}

void Manager::logEveryLockedAt(base::Level level, const std::string& key, std::string_view msg,
                               std::initializer_list<base::Attr> attrs, base::MonoTime now) {
  auto it = last_logged_.find(key);
  if (it != last_logged_.end()) {
    if (now - it->second < kLogEvery) return;
    it->second = now;
  } else {
    last_logged_.emplace(key, now);
  }
  log_.Log(level, msg, attrs);
}

void Manager::logEveryLocked(const std::string& key, std::string_view msg,
                             std::initializer_list<base::Attr> attrs, base::MonoTime now) {
  logEveryLockedAt(base::Level::kInfo, key, msg, attrs, now);
}

bool Manager::logTurnLocked(std::string_view prefix, std::string_view name, base::MonoTime now) {
  log_key_.assign(prefix);
  log_key_.append(name);
  auto it = last_logged_.find(log_key_);
  if (it == last_logged_.end()) {
    last_logged_.emplace(log_key_, now);
    return true;
  }
  if (now - it->second < kLogEvery) return false;
  it->second = now;
  return true;
}

}  // namespace veln::peer
