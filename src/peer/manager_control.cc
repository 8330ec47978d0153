// The control channel and endpoint learning. Control messages travel inside data frames of a
// session (payload kind 1): a sub-type byte, then a body whose end is the end of the plaintext.
// The dispatcher hands each sub-type to its handler. Peers report the endpoint they see this node
// at (observed endpoints); together with the router's mapped endpoint and the node's own LAN
// addresses these make the list the node advertises in its signed endpoint record.
#include <algorithm>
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

// Any peer with a session may report an endpoint; what one peer can do with false reports is
// bounded by the per-scope limit of addObservedLocked.
void Manager::handleObservedLocked(const identity::PublicKey& /*from*/,
                                   std::span<const uint8_t> body, base::MonoTime now) {
  base::Result<base::AddrPort> ep = discovery::ParseEndpoint(body);
  if (!ep) return;
  addObservedLocked(*ep, now);
}

void Manager::addObservedLocked(const base::AddrPort& ep, base::MonoTime now) {
  const base::IPAddr& a = ep.addr();
  // Nobody can be reached at these; loopback is kept (peers on the same host see it).
  if (!a.IsValid() || ep.port() == 0 || a.Unmap().IsUnspecified() || a.IsMulticast() ||
      a.IsLinkLocalUnicast()) {
    return;
  }
  for (observedEndpoint& o : observed_) {
    if (o.ep == ep) {
      o.seen = now;
      return;
    }
  }
  const bool is_private = isPrivateEndpoint(ep);
  const bool first_of_scope =
      std::none_of(observed_.begin(), observed_.end(),
                   [is_private](const observedEndpoint& o) { return o.is_private == is_private; });
  observed_.push_back(observedEndpoint{ep, now, is_private});
  log_.Info("learned observed endpoint",
            {{"endpoint", ep}, {"scope", is_private ? "private" : "public"}});

  // Each scope keeps its own newest entries, so reports of public endpoints never push out the
  // private ones (or the other way round). On equal times the entry nearer the front goes.
  size_t count = 0;
  auto oldest = observed_.end();
  for (auto it = observed_.begin(); it != observed_.end(); ++it) {
    if (it->is_private != is_private) continue;
    count++;
    if (oldest == observed_.end() || it->seen < oldest->seen) oldest = it;
  }
  if (count > kMaxObservedPerScope) observed_.erase(oldest);
  // The first endpoint of a scope changes what this node can advertise the most (a node without
  // LAN addresses has nothing to advertise before it): tell the peers at an early round, not up
  // to 30 s later. Later ones wait for the regular round, so a node that every peer sees at
  // another port (a hard NAT) does not turn every report into a round.
  if (first_of_scope) requestPromptGossipLocked(now);
}

std::vector<base::AddrPort> Manager::observedEndpointsLocked() const {
  std::vector<base::AddrPort> out;
  out.reserve(observed_.size());
  for (const observedEndpoint& o : observed_) {
    if (!o.is_private) out.push_back(o.ep);
  }
  for (const observedEndpoint& o : observed_) {
    if (o.is_private) out.push_back(o.ep);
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
  if (!local_endpoints_fn_) {
    for (const base::AddrPort& ep : local_eps_) take(ep);
  } else if (listen_port_ != 0) {
    for (const base::AddrPort& ep : local_endpoints_fn_(listen_port_)) take(ep);
  }
  return out;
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
