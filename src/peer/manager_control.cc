// The control channel and endpoint learning. Control messages travel inside data frames of a
// session (payload kind 1): a sub-type byte, then a body whose end is the end of the plaintext.
// The dispatcher hands each sub-type to its handler. Peers report the endpoint they see this node
// at (observed endpoints); together with the router's mapped endpoint and the node's own LAN
// addresses these make the list the node advertises in its signed endpoint record.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "discovery/signed.h"
#include "peer/localendpoints.h"
#include "peer/manager.h"

namespace veln::peer {

void Manager::handleControlLocked(const identity::PublicKey& from,
                                  std::span<const uint8_t> payload, base::MonoTime now) {
  if (payload.empty()) return;
  const uint8_t ctype = payload[0];
  const std::span<const uint8_t> body = payload.subspan(1);
  switch (ctype) {
    case kCtrlGossip:
      handleGossipLocked(from, body, now);
      break;
    case kCtrlObserved:
      handleObservedLocked(from, body, now);
      break;
    case kCtrlPunchRelay:
      handlePunchRelayLocked(from, body, now);
      break;
    case kCtrlPunchRequest:
      handlePunchRequestLocked(from, body, now);
      break;
    case kCtrlRelayFwd:
      handleRelayFwdLocked(from, body, now);
      break;
    case kCtrlRelayData:
      handleRelayDataLocked(from, body, now);
      break;
    case kCtrlVouch:
      handleVouchLocked(from, body, now);
      break;
    default:
      log_.Debug("unknown control sub-type", {{"ctype", ctype}, {"peer", from}});
      break;
  }
}

bool isSendableEndpoint(const base::AddrPort& ep) {
  const base::IPAddr a = ep.addr().Unmap();
  if (!a.IsValid() || ep.port() == 0 || !ep.addr().zone().empty()) return false;
  if (a.IsUnspecified() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast()) {
    return false;
  }
  if (a.Is4()) {
    const std::array<uint8_t, 4> b = a.As4();
    return b[0] != 0 && b != std::array<uint8_t, 4>{255, 255, 255, 255};
  }
  return a.As16()[0] != 0xfd;  // the overlay's own range: the datagram would enter the tunnel
}

// Any peer with a session may report an endpoint. What one peer can do with false reports is
// bounded: no zones (text it chose, which would go into this node's record and log), one entry
// per family and scope (its latest report), and none that outlives its repetition by more than
// kObservedExpiry.
void Manager::handleObservedLocked(const identity::PublicKey& from,
                                   std::span<const uint8_t> body, base::MonoTime now) {
  base::Result<base::AddrPort> ep = discovery::ParseUnscopedEndpoint(body);
  if (!ep) return;
  addObservedLocked(from, *ep, now);
}

void Manager::addObservedLocked(const identity::PublicKey& from, const base::AddrPort& ep,
                                base::MonoTime now) {
  const base::IPAddr& a = ep.addr();
  // Nobody can be reached at these; loopback is kept (peers on the same host see it).
  if (!a.IsValid() || ep.port() == 0 || !a.zone().empty() || a.Unmap().IsUnspecified() ||
      a.IsMulticast() || a.IsLinkLocalUnicast()) {
    return;
  }
  const bool is_private = isPrivateEndpoint(ep);
  const bool is4 = a.Unmap().Is4();
  auto same_slot = [is_private, is4](const observedEndpoint& o) {
    return o.is_private == is_private && o.ep.addr().Unmap().Is4() == is4;
  };
  // The reporter's previous entry of this family and scope is no longer its report; an entry
  // nobody else reports goes with it.
  bool moved = false;
  for (auto it = observed_.begin(); it != observed_.end();) {
    if (same_slot(*it) && it->ep != ep && std::erase(it->reporters, from) > 0) {
      moved = true;
      if (it->reporters.empty()) {
        it = observed_.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (observedEndpoint& o : observed_) {
    if (o.ep == ep) {
      o.seen = now;
      if (std::find(o.reporters.begin(), o.reporters.end(), from) == o.reporters.end()) {
        o.reporters.push_back(from);
      }
      return;
    }
  }
  const bool first_of_scope =
      std::none_of(observed_.begin(), observed_.end(),
                   [is_private](const observedEndpoint& o) { return o.is_private == is_private; });
  observed_.push_back(observedEndpoint{ep, now, is_private, {from}});
  // Throttled per reporter: a peer that keeps naming new endpoints fills no disk.
  logEveryLocked(base::StrCat("observed-", from.String()), "learned observed endpoint",
                 {{"endpoint", ep}, {"scope", is_private ? "private" : "public"}, {"peer", from}},
                 now);

  // Each scope keeps its own entries, so reports of public endpoints never push out the private
  // ones (or the other way round). Over the limit, the entry the fewest peers report goes, of
  // those the oldest, on equal times the one nearer the front: an endpoint several peers agree
  // on outlasts one that a single peer names.
  size_t count = 0;
  auto victim = observed_.end();
  for (auto it = observed_.begin(); it != observed_.end(); ++it) {
    if (it->is_private != is_private) continue;
    count++;
    if (victim == observed_.end() || it->reporters.size() < victim->reporters.size() ||
        (it->reporters.size() == victim->reporters.size() && it->seen < victim->seen)) {
      victim = it;
    }
  }
  if (count > kMaxObservedPerScope) observed_.erase(victim);
  // The first endpoint of a scope changes what this node can advertise the most (a node without
  // LAN addresses has nothing to advertise before it): tell the peers at an early round, not up
  // to 30 s later. Later ones wait for the regular round, so a node that every peer sees at
  // another port (a hard NAT) does not turn every report into a round; nor does a peer that
  // keeps moving its one entry.
  if (first_of_scope && !moved) requestPromptGossipLocked(now);
}

void Manager::expireObservedLocked(base::MonoTime now) {
  std::erase_if(observed_,
                [now](const observedEndpoint& o) { return now - o.seen >= kObservedExpiry; });
}

void Manager::forgetObservedLocked(const identity::PublicKey& key) {
  for (observedEndpoint& o : observed_) std::erase(o.reporters, key);
  std::erase_if(observed_, [](const observedEndpoint& o) { return o.reporters.empty(); });
}

std::vector<base::AddrPort> Manager::observedEndpointsLocked() const {
  std::vector<const observedEndpoint*> order;
  order.reserve(observed_.size());
  for (const observedEndpoint& o : observed_) order.push_back(&o);
  auto before = [](const observedEndpoint* x, const observedEndpoint* y) {
    if (x->is_private != y->is_private) return !x->is_private;
    return x->reporters.size() > y->reporters.size();
  };
  // A stable insertion sort of at most 8 entries (std::stable_sort trips a deprecation in clang
  // with this standard library).
  for (size_t i = 1; i < order.size(); i++) {
    for (size_t j = i; j > 0 && before(order[j], order[j - 1]); j--) {
      std::swap(order[j], order[j - 1]);
    }
  }
  std::vector<base::AddrPort> out;
  out.reserve(order.size());
  for (const observedEndpoint* o : order) out.push_back(o->ep);
  return out;
}

std::vector<base::AddrPort> Manager::usableAdvertisedLocked(
    std::span<const base::AddrPort> eps) const {
  std::vector<base::AddrPort> out;
  std::optional<std::vector<base::AddrPort>> local;  // asked for once, and only when needed
  for (const base::AddrPort& ep : eps) {
    if (!isSendableEndpoint(ep) || ep == mapped_) continue;
    if (std::any_of(observed_.begin(), observed_.end(),
                    [&ep](const observedEndpoint& o) { return o.ep == ep; })) {
      continue;
    }
    if (!local) local = localEndpointsLocked();
    const base::IPAddr a = ep.addr().Unmap();
    if (std::any_of(local->begin(), local->end(),
                    [&a](const base::AddrPort& l) { return l.addr().Unmap() == a; })) {
      continue;
    }
    out.push_back(ep);
  }
  return out;
}

std::vector<base::AddrPort> Manager::advertisedEndpointsLocked() const {
  std::vector<base::AddrPort> out;
  auto take = [&out](const base::AddrPort& ep) {
    if (!ep.IsValid() || std::find(out.begin(), out.end(), ep) != out.end()) return;
    out.push_back(ep);
  };
  take(mapped_);
  for (const base::AddrPort& ep : observedEndpointsLocked()) take(ep);
  for (const base::AddrPort& ep : localEndpointsLocked()) take(ep);
  return out;
}

std::vector<base::AddrPort> Manager::localEndpointsLocked() const {
  if (!local_endpoints_fn_) return local_eps_;
  if (listen_port_ == 0) return {};
  return local_endpoints_fn_(listen_port_);
}

// The endpoint is where this peer's authenticated datagrams last came from (or its configured
// one before any arrived). A relayed peer's endpoint says nothing about how it sees us.
void Manager::reportObservedLocked(Peer& p, base::MonoTime now) {
  if (p.relay_via != nullptr || !p.endpoint.IsValid()) return;
  std::vector<uint8_t> msg{kCtrlObserved};
  const std::vector<uint8_t> ep = discovery::MarshalEndpoint(p.endpoint);
  msg.insert(msg.end(), ep.begin(), ep.end());
  sendControlLocked(p, msg, now);
}

void Manager::promptReportLocked(Peer& p, base::MonoTime now) {
  if (!prompt_reports_ || !p.sess || p.relay_via != nullptr || !p.endpoint.IsValid()) return;
  if (p.endpoint != p.reported_ep) {
    p.reported_ep = p.endpoint;
    p.report_tries = 0;
    p.report_at = std::max(now, p.report_last + kReportSpacing);
  }
  if (p.report_at == kNever || now < p.report_at) return;
  auto rec = signed_records_.find(p.key);
  if (rec != signed_records_.end() &&
      std::find(rec->second.Endpoints.begin(), rec->second.Endpoints.end(), p.endpoint) !=
          rec->second.Endpoints.end()) {
    p.report_at = kNever;  // the peer advertises it: it has heard
    return;
  }
  reportObservedLocked(p, now);
  p.report_last = now;
  p.report_tries++;
  p.report_at = p.report_tries < kReportTries ? now + kReportFirstRetry * (1 << (p.report_tries - 1))
                                              : kNever;
}

void Manager::recordSigDropLocked(std::string_view reason, base::MonoTime now) {
  // Every peer passes this node's own record back, and members may know nodes this one does
  // not: neither is an attack, so they are not counted.
  if (reason == "unwhitelisted subject") {
    logEveryLockedAt(base::Level::kDebug, "sigdrop-unwhitelisted",
                     "dropping unverifiable/stale signed record", {{"reason", reason}}, now);
    return;
  }
  sig_drops_++;
  logEveryLocked("sigdrop", "dropping unverifiable/stale signed record",
                 {{"reason", reason}, {"total", sig_drops_}}, now);
}

bool Manager::SendControlForTest(const identity::PublicKey& to, std::span<const uint8_t> msg) {
  base::MutexLock lock(mu_);
  auto it = peers_.find(to);
  if (it == peers_.end()) return false;
  return sendControlLocked(*it->second, msg, clock_());
}

std::vector<base::AddrPort> Manager::AdvertisedEndpointsForTest() {
  base::MutexLock lock(mu_);
  return advertisedEndpointsLocked();
}

}  // namespace veln::peer
