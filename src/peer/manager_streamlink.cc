// The stream-link fallback: a node that has no fresh session with anybody (UDP blocked on its
// network) dials the stream link of one peer with a tls_endpoint at a time and runs a handshake
// over it; that peer is then reached over the link, and through it, as a relay, the rest of the
// network. Inbound links need no step of their own: the path update of the receive path
// (HandleLink) makes a link the path of the peer that authenticates over it.
//
// A peer on a link is offered the direct path again now and then (probeDirectLocked): an empty
// session frame goes to its UDP endpoints, and once one arrives, the receive path's path update
// takes the peer back to direct on both sides.
//
// Dialling (TCP connect and TLS handshake, up to the transport's dial timeout) runs on a task of
// its own, never under mu_.
#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "peer/manager.h"

namespace veln::peer {

void Manager::ClearLink(const Link& link) {
  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();
  for (auto& [key, p] : peers_) {
    if (p->link && p->link == link) {
      p->link.reset();
      notePathLocked(*p, p->relay_via, link.get(), p->endpoint, "link closed", now);
      // The path it falls back to has carried nothing yet: a new link may take over at once.
      p->path_recv = kNever;
      log_.Info("tls link closed", {{"peer", p->name}});
    }
  }
}

bool Manager::hasFreshPeerLocked(base::MonoTime now) const {
  for (const auto& [key, p] : peers_) {
    if (p->sess && now - p->last_recv < kFallbackFreshness) return true;
  }
  return false;
}

void Manager::maybeFallbackLocked(base::MonoTime now) {
  if (!dial_fn_ || now - started_ < kFallbackStartGrace || hasFreshPeerLocked(now)) return;
  for (auto& [key, p] : peers_) {
    if (p->tls_endpoint.empty() || p->link) continue;
    auto last = last_dial_.find(key);
    if (last != last_dial_.end() && now - last->second < kFallbackDialInterval) continue;
    last_dial_[key] = now;
    log_.Info("no session over UDP; dialing TLS fallback",
              {{"peer", p->name}, {"endpoint", p->tls_endpoint}});
    startTask([this, address = p->tls_endpoint, k = key] { dialAndHandshake(address, k); });
    return;
  }
}

void Manager::dialAndHandshake(const std::string& address, const identity::PublicKey& key) {
  DialFunc dial;
  {
    base::MutexLock lock(mu_);
    dial = dial_fn_;
  }
  if (!dial) return;
  base::Result<Link> link = dial(address);
  if (!link) {
    log_.Info("tls fallback dial failed", {{"endpoint", address}, {"err", link.error()}});
    return;
  }
  {
    base::MutexLock lock(mu_);
    const base::MonoTime now = clock_();
    auto it = peers_.find(key);
    Peer* p = it != peers_.end() ? it->second.get() : nullptr;
    if (p != nullptr && !p->link && !(p->sess && now - p->last_recv < kFallbackFreshness)) {
      Peer* const old_relay = p->relay_via;
      // A relay the peer was reached through has carried nothing for a while; the link replaces
      // it, so the handshake below goes over the link.
      p->relay_via = nullptr;
      p->link = *link;
      notePathLocked(*p, old_relay, nullptr, p->endpoint, "stream-link fallback", now);
      log_.Info("path changed", {{"peer", p->name},
                                 {"from", pathStringOf(old_relay, nullptr)},
                                 {"to", pathStringLocked(*p)}});
      startHandshakeLocked(*p, now);
      return;
    }
  }
  // The peer went, got a link of its own or a fresh session meanwhile: the link is not needed.
  if (auto* c = dynamic_cast<ClosableSender*>(link->get())) c->Close();
}

void Manager::probeDirectLocked(Peer& p, base::MonoTime now) {
  if (!p.sess || !p.link || p.relay_via != nullptr) return;
  auto last = last_probe_.find(p.key);
  if (last != last_probe_.end() && now - last->second < kLinkProbeInterval) return;
  last_probe_[p.key] = now;
  std::vector<base::AddrPort> targets = table_.Targets(p.key, kMaxHandshakeTargets);
  if (p.endpoint.IsValid() && std::find(targets.begin(), targets.end(), p.endpoint) == targets.end()) {
    targets.insert(targets.begin(), p.endpoint);
  }
  const size_t n = std::min(targets.size(), kMaxHandshakeTargets);
  if (n == 0) return;
  log_.Debug("probing direct path of stream-linked peer", {{"peer", p.name}, {"targets", n}});
  std::vector<uint8_t> frame;
  for (size_t i = 0; i < n; i++) {
    // Each probe has its own counter: the receiver's replay window takes every one of them.
    frame.assign(session::kFrameOverhead, 0);
    base::Result<size_t> len =
        p.sess->EncryptFrame(std::span(frame).subspan(wire::kDataHeaderSize, 0), frame);
    if (!len) return;
    frame.resize(*len);
    send(frame, targets[i]);
  }
}

void Manager::startTask(std::function<void()> task) {
  if (start_task_) {
    start_task_(std::move(task));
    return;
  }
  {
    base::MutexLock lock(tasks_mu_);
    tasks_running_++;
  }
  std::thread([this, task = std::move(task)] {
    task();
    // The thread's OpenSSL state goes now, before the manager may be destroyed.
    OPENSSL_thread_stop();
    base::MutexLock lock(tasks_mu_);
    tasks_running_--;
    tasks_done_.notify_all();
  }).detach();
}

void Manager::waitTasks() {
  std::unique_lock lock(tasks_mu_.native());
  // The analysis cannot follow a condition variable on the native mutex; tasks_running_ is read
  // with tasks_mu_ held through `lock`.
  tasks_done_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return tasks_running_ == 0; });
}

void Manager::forgetStreamLinkStateLocked(const identity::PublicKey& key) {
  last_dial_.erase(key);
  last_probe_.erase(key);
}

void Manager::streamLinkStateNamingLocked(const identity::PublicKey& key,
                                          std::vector<std::string>& out) const {
  if (last_dial_.contains(key)) out.push_back("lastDial");
  if (last_probe_.contains(key)) out.push_back("lastProbe");
}

}  // namespace veln::peer
