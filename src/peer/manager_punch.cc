// Hole punching through a common peer: the punch relay and punch request control messages.
// This node does not coordinate hole punches yet; both messages are accepted and ignored.
#include "peer/manager.h"

namespace veln::peer {

void Manager::handlePunchRelayLocked(const identity::PublicKey& /*from*/,
                                     std::span<const uint8_t> /*body*/, base::MonoTime /*now*/) {}

void Manager::handlePunchRequestLocked(const identity::PublicKey& /*from*/,
                                       std::span<const uint8_t> /*body*/,
                                       base::MonoTime /*now*/) {}

// Nothing about punches is kept yet.
void Manager::forgetPunchStateLocked(const identity::PublicKey& /*key*/) {}

void Manager::punchStateNamingLocked(const identity::PublicKey& /*key*/,
                                     std::vector<std::string>& /*out*/) const {}

}  // namespace veln::peer
