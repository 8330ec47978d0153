// Service access control: the declared services, flow records of outbound traffic, and the
// decision for each inbound packet.
#include "peer/manager.h"

namespace veln::peer {
namespace {

ServiceSet buildServiceSet(const std::vector<config::Service>& services) {
  ServiceSet set;
  for (const config::Service& s : services) {
    uint8_t proto;
    if (s.Proto == "tcp") {
      proto = kProtoTCP;
    } else if (s.Proto == "udp") {
      proto = kProtoUDP;
    } else {
      continue;
    }
    // Checked before the cast to 16 bits, which would turn 65537 into port 1.
    if (s.Port < 1 || s.Port > 65535) continue;
    set.insert(serviceKey{proto, static_cast<uint16_t>(s.Port)});
  }
  return set;
}

}  // namespace

void Manager::SetServices(const std::vector<config::Service>& services) {
  // Built before locking, so mu_ is held only while the new set replaces the old one whole.
  ServiceSet set = buildServiceSet(services);
  base::MutexLock lock(mu_);
  allowed_svcs_ = std::move(set);
}

void Manager::recordFlowLocked(std::span<const uint8_t> packet, const identity::PublicKey& peer,
                               base::MonoTime now) {
  std::optional<L4> l4 = parseL4(packet);
  if (!l4) return;
  conntrack_[flowKey{peer, l4->proto, l4->src_port}] = now;
}

bool Manager::aclAllowsLocked(std::span<const uint8_t> packet, const identity::PublicKey& peer,
                              base::MonoTime now) {
  if (std::optional<L4> l4 = parseL4(packet)) {
    // Replies come back to the port the flow left from: a packet sent from port 40000 is recorded
    // under 40000, and the peer's answer matches by its destination port.
    auto it = conntrack_.find(flowKey{peer, l4->proto, l4->dst_port});
    if (it != conntrack_.end() && now - it->second < kFlowLifetime) {
      // Inbound matches also restart the lifetime, so a flow lasts while either side keeps
      // sending.
      it->second = now;
      return true;
    }
  }
  return allowInner(packet, allowed_svcs_);
}

void Manager::expireFlowsLocked(base::MonoTime now) {
  // Complements the age test in aclAllowsLocked, so erasing never removes a record still usable at
  // now.
  std::erase_if(conntrack_, [now](const auto& e) { return now - e.second >= kFlowLifetime; });
}

}  // namespace veln::peer
