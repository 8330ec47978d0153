// Relaying for other members: the relay forward and relay data control messages. This node does
// not relay yet; both messages are accepted and ignored.
#include "peer/manager.h"

namespace veln::peer {

void Manager::handleRelayFwdLocked(const identity::PublicKey& /*from*/,
                                   std::span<const uint8_t> /*body*/, base::MonoTime /*now*/) {}

void Manager::handleRelayDataLocked(const identity::PublicKey& /*from*/,
                                    std::span<const uint8_t> /*body*/, base::MonoTime /*now*/) {}

}  // namespace veln::peer
