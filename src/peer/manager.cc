// Construction, set-up, Connect, the run loop, index allocation, send-to-peer and the path
// update.
#include "peer/manager.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/memory.h"
#include "crypto/crypto.h"
#include "peer/localendpoints.h"

namespace veln::peer {
namespace {

// Draws of a local index before giving up; only a broken random source gets near it.
constexpr int kMaxIndexDraws = 64;

}  // namespace

uint32_t randomIndex() {
  std::array<uint8_t, 4> b{};
  if (!crypto::RandomBytes(b)) return 0;  // the caller draws again
  return base::GetU32(b.data());
}

base::Duration defaultJitter(base::Duration d) {
  if (d <= base::Duration::zero()) return base::Duration::zero();
  std::array<uint8_t, 8> b{};
  if (!crypto::RandomBytes(b)) return base::Duration::zero();
  return base::Duration(
      static_cast<int64_t>(base::GetU64(b.data()) % static_cast<uint64_t>(d.count())));
}

size_t Manager::overlayHash::operator()(const IPv6Bytes& a) const {
  // Overlay addresses are hash outputs after their first byte, so their bytes spread well.
  uint64_t v;
  std::memcpy(&v, a.data() + 1, sizeof v);
  return static_cast<size_t>(v);
}

Manager::Manager(Options opts, base::Logger& log, identity::PublicKey pub)
    : priv_(opts.private_key),
      pub_(pub),
      psk_(opts.network_key),
      mac_key_(wire::deriveMacKey(opts.network_key)),
      own_overlay_(pub.OverlayAddr().As16()),
      send_fn_(std::move(opts.send)),
      deliver_(std::move(opts.deliver)),
      frame_sink_(opts.frame_sink),
      table_(*opts.table),
      clock_(opts.clock ? std::move(opts.clock) : base::SystemClock()),
      wall_clock_(opts.wall_clock ? std::move(opts.wall_clock) : base::SystemWallClock()),
      jitter_fn_(opts.jitter ? std::move(opts.jitter) : JitterFunc(defaultJitter)),
      index_fn_(opts.random_index ? std::move(opts.random_index) : IndexFunc(randomIndex)),
      log_(log),
      rekey_spread_(opts.rekey_spread),
      prompt_reports_(opts.prompt_reports),
      probe_quiet_paths_(opts.probe_quiet_paths),
      started_(clock_()),
      hs_limiter_(opts.handshake_limits),
      last_rate_log_(kNoMac1Log),
      last_mac_log_(kNoMac1Log),
      local_endpoints_fn_(std::move(opts.local_endpoints)),
      control_fn_([this](const identity::PublicKey& from, std::span<const uint8_t> payload,
                         base::MonoTime now) {
        mu_.AssertHeld();  // the receive path calls it under the lock
        handleControlLocked(from, payload, now);
      }),
      start_task_(std::move(opts.start_task)) {}

Manager::~Manager() { waitTasks(); }

base::Result<std::unique_ptr<Manager>> Manager::Create(Options opts, base::Logger& log) {
  if (!opts.send || !opts.deliver || opts.table == nullptr) {
    return base::Fail("peer: send, deliver and table are required");
  }
  base::Result<identity::PublicKey> pub = opts.private_key.Public();
  if (!pub) return std::unexpected(pub.error());

  std::vector<config::Peer> peers = std::move(opts.peers);
  discovery::Table& table = *opts.table;
  relaySettings relay{opts.relay, opts.relay_rate, opts.relay_rate_per_peer};
  std::unique_ptr<Manager> m(new Manager(std::move(opts), log, *pub));

  base::MutexLock lock(m->mu_);
  m->relay_ = relay;
  m->relay_limiter_ = newFairLimiter(relay.rate, relay.rate_per_peer);
  for (const config::Peer& cp : peers) {
    base::Result<identity::PublicKey> key = identity::ParsePublicKey(cp.PubKey);
    if (!key) return std::unexpected(key.error());
    auto p = std::make_unique<Peer>();
    p->name = cp.Name;
    p->key = *key;
    p->overlay = key->OverlayAddr().As16();
    p->tls_endpoint = cp.TLSEndpoint;
    for (size_t i = 0; i < cp.Endpoints.size(); i++) {
      base::Result<base::AddrPort> ep = base::AddrPort::Parse(cp.Endpoints[i]);
      if (!ep) {
        return base::FailWrap(
            base::StrCat("peer ", base::Quote(cp.Name), " endpoint ", base::Quote(cp.Endpoints[i])),
            std::move(ep.error()));
      }
      if (i == 0) p->endpoint = *ep;
      table.Add(p->key, *ep, discovery::SourceConfigured);
    }
    // A repeated key replaces the earlier record in both maps, keeping them in step.
    auto old = m->peers_.find(p->key);
    if (old != m->peers_.end()) m->by_addr_.erase(old->second->overlay);
    m->by_addr_[p->overlay] = p.get();
    m->peers_[p->key] = std::move(p);
  }
  return m;
}

void Manager::SetListenPort(uint16_t port) {
  base::MutexLock lock(mu_);
  listen_port_ = port;
}

void Manager::SetDialer(DialFunc dial) {
  base::MutexLock lock(mu_);
  dial_fn_ = std::move(dial);
}

void Manager::SetMappedEndpoint(const base::AddrPort& ep) {
  base::MutexLock lock(mu_);
  if (ep == mapped_) return;
  // The answer comes from whoever on the LAN speaks for the gateway: an address nobody can reach
  // this node at (loopback, link-local, multicast, the overlay's range) never goes into the
  // signed record, where it would point every peer's initiations at their own hosts or LANs.
  if (ep.IsValid() && !isSendableEndpoint(ep)) {
    logEveryLocked("mapped-refused", "router port mapping refused: not a reachable address",
                   {{"endpoint", ep}}, clock_());
    return;
  }
  mapped_ = ep;
  if (!ep.IsValid()) {
    log_.Info("router port mapping lost; no longer advertised");
  } else {
    log_.Info("router port mapping advertised", {{"endpoint", ep}});
  }
  requestPromptGossipLocked(clock_());
}

void Manager::SetLocalEndpoints(std::vector<base::AddrPort> eps) {
  base::MutexLock lock(mu_);
  local_eps_ = std::move(eps);
}

void Manager::HostAddressesChanged(std::vector<base::AddrPort> eps) {
  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();
  local_eps_ = std::move(eps);
  if (last_address_change_ != kNever && now - last_address_change_ < kAddressChangeSpacing) {
    return;
  }
  last_address_change_ = now;
  log_.Info("host addresses changed; re-handshaking peers",
            {{"local_endpoints", static_cast<uint64_t>(local_eps_.size())}});
  // The peers hear of the new endpoints in the next round, not half a minute later.
  requestPromptGossipLocked(now);
  // The NATs in front of this node may be others now: every path is tried again, directly at
  // the peers' candidates and through the relays, so whichever works first carries traffic. An
  // initiation already out goes again from here (a new one would leave an answer on its way
  // without a match).
  const bool live = hasLivePeerLocked();
  for (auto& [key, p] : peers_) {
    if (p->hs) {
      resendInitLocked(*p, now);
    } else {
      startHandshakeLocked(*p, now);
    }
    if (!live || !p->hs) continue;
    auto last = last_relay_.find(key);
    if (last != last_relay_.end() && last->second == now) continue;  // offered already
    last_relay_[key] = now;
    broadcastRelayHandshakeLocked(*p, now);
  }
}

void Manager::Connect() {
  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();
  for (auto& [key, p] : peers_) {
    if (!p->sess && !p->hs) startHandshakeLocked(*p, now);
  }
}

void Manager::Run(std::stop_token stop) {
  // The ticker runs on the steady clock; the pass itself reads the manager's clock.
  std::mutex wait_mu;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now() + kMaintenanceInterval;
  int passes = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> l(wait_mu);
      wake.wait_until(l, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    Tick();
    // Memory freed after a burst (a gossip round, a flood of handshakes) goes back to the
    // system, off the packet paths and outside the lock.
    if (++passes % kReleaseMemoryEvery == 0) base::ReleaseFreeMemory();
    next += kMaintenanceInterval;
    // After a stall (a suspended host), run one pass and resume the rhythm from now.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + kMaintenanceInterval;
  }
  // A dial in flight ends within the transport's dial timeout; its link is then registered with
  // the daemon, which closes it in its shutdown.
  waitTasks();
}

std::optional<uint32_t> Manager::newIndexLocked() {
  for (int i = 0; i < kMaxIndexDraws; i++) {
    uint32_t idx = index_fn_();
    if (idx != 0 && !by_index_.contains(idx)) return idx;
  }
  return std::nullopt;
}

bool Manager::freshDirectLocked(const Peer& p, base::MonoTime now) const {
  if (p.relay_via != nullptr || !p.sess || now - p.path_recv >= kStaleAfter) return false;
  if (!probe_quiet_paths_) return true;
  // With the faster reactions, a path stops counting as working once it has answered nothing
  // for kProbeAfter while this node sends on it (this node's address or NAT changed, say), or
  // once the peer's frames have come another way (a relay) for kProbeAfter while it carried
  // nothing: the peer has left it.
  const bool quiet = p.unanswered_since > p.last_recv && now - p.unanswered_since >= kProbeAfter;
  const bool left = p.last_recv - p.path_recv >= kProbeAfter;
  return !quiet && !left;
}

std::string Manager::pathStringLocked(const Peer& p) const {
  return pathStringOf(p.relay_via, p.link.get());
}

void Manager::send(std::span<const uint8_t> m, const base::AddrPort& to) {
  base::Status st = send_fn_(m, to);
  if (!st) log_.Debug("send failed", {{"err", st.error()}});
}

void Manager::sendToPeerLocked(Peer& p, std::vector<uint8_t>& m, base::MonoTime now) {
  // A relay wraps the message without mac1.
  if (p.relay_via == nullptr && wire::isHandshakeMsg(m)) wire::appendMac1(m, mac_key_);
  sendOuterLocked(p, m, now);
}

void Manager::sendOuterLocked(Peer& p, std::span<const uint8_t> m, base::MonoTime now) {
  if (p.relay_via != nullptr) {
    // Wrapped for the relay; nothing goes out when the relay is itself relayed (messages are
    // never relayed twice) or has no session.
    sendRelayFrameLocked(*p.relay_via, kCtrlRelayFwd, p.key, m, now);
    return;
  }
  if (!p.link) {
    if (p.endpoint.IsValid()) send(m, p.endpoint);
    return;
  }
  base::Status st = p.link->Send(m);
  if (!st) {
    if (auto* c = dynamic_cast<ClosableSender*>(p.link.get())) c->Close();
    const Sender* const old_link = p.link.get();
    p.link.reset();
    notePathLocked(p, p.relay_via, old_link, p.endpoint, "send on the link failed", now);
    p.path_recv = kNever;  // the direct path it falls back to has carried nothing yet
  }
}

bool Manager::sendControlLocked(Peer& p, std::span<const uint8_t> msg, base::MonoTime now) {
  if (!p.sess) return false;
  std::vector<uint8_t> frame(session::kFrameOverhead + 1 + msg.size());
  auto plain = std::span(frame).subspan(wire::kDataHeaderSize, 1 + msg.size());
  plain[0] = kPayloadControl;
  std::copy(msg.begin(), msg.end(), plain.begin() + 1);
  base::Result<size_t> n = p.sess->EncryptFrame(plain, frame);
  if (!n) return false;
  frame.resize(*n);
  sendToPeerLocked(p, frame, now);
  p.last_send = now;
  return true;
}

void Manager::updatePathLocked(Peer& p, const source& src, bool keep_direct) {
  Peer* const old_relay = p.relay_via;
  const Sender* const old_link = p.link.get();  // compared and tested for null only
  // Whether the change is in the path history already.
  bool noted = false;
  if (isLinked(src)) {
    (*src.link)->Authenticated();
    if (!keep_direct) {
      p.relay_via = nullptr;
      p.link = *src.link;
    }
  } else if (isRelayed(src)) {
    if (!keep_direct) p.relay_via = src.relay;
  } else {
    p.relay_via = nullptr;
    p.link.reset();
    if (p.endpoint != *src.ep) {
      // Noted once, with the path change below when there is one (both are rare).
      const bool moved = old_relay != nullptr || old_link != nullptr;
      const base::AddrPort old_ep = p.endpoint;
      p.endpoint = *src.ep;
      noted = true;
      notePathLocked(
          p, old_relay, old_link, old_ep,
          moved ? "authenticated direct frame" : "authenticated frame from a new endpoint",
          clock_());
    }
    if (p.confirmed != *src.ep) {
      table_.Confirm(p.key, *src.ep);
      p.confirmed = *src.ep;
    }
  }
  // A frame that came the peer's own way shows its path working; one that came another way (a
  // link or relay beside a fresh direct path) does not keep that path fresh.
  const bool on_path = p.relay_via != nullptr ? isRelayed(src) && src.relay == p.relay_via
                       : p.link               ? isLinked(src) && *src.link == p.link
                                              : !isRelayed(src) && !isLinked(src);
  if (on_path) p.path_recv = p.last_recv;
  if (p.relay_via != old_relay || p.link.get() != old_link) {
    // A direct frame from a new endpoint was noted above, with the endpoint.
    if (!noted) {
      notePathLocked(p, old_relay, old_link, p.endpoint,
                     isLinked(src)    ? "authenticated frame over the link"
                     : isRelayed(src) ? "authenticated frame through the relay"
                                      : "authenticated direct frame",
                     clock_());
    }
    log_.Info("path changed", {{"peer", p.name},
                               {"from", pathStringOf(old_relay, old_link)},
                               {"to", pathStringLocked(p)}});
  }
}

}  // namespace veln::peer
