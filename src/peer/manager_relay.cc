// Relaying for other members: the relay forward and relay data control messages. This node does
// not relay yet; both messages are accepted and ignored.
#include "peer/manager.h"

namespace veln::peer {

void Manager::handleRelayFwdLocked(const identity::PublicKey& /*from*/,
                                   std::span<const uint8_t> /*body*/, base::MonoTime /*now*/) {}

void Manager::handleRelayDataLocked(const identity::PublicKey& /*from*/,
                                    std::span<const uint8_t> /*body*/, base::MonoTime /*now*/) {}

// Nothing about relayed traffic is kept yet.
void Manager::forgetRelayStateLocked(const identity::PublicKey& /*key*/) {}

void Manager::relayStateNamingLocked(const identity::PublicKey& /*key*/,
                                     std::vector<std::string>& /*out*/) const {}

void Manager::setRelayRatesLocked(int64_t rate, int64_t rate_per_peer) {
  relay_.rate = rate;
  relay_.rate_per_peer = rate_per_peer;
}

}  // namespace veln::peer
