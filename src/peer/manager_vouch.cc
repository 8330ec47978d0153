// Vouches: members introducing new nodes to their peers. This node does not take part in
// introductions yet; vouch messages are accepted and ignored.
#include "peer/manager.h"

namespace veln::peer {

void Manager::handleVouchLocked(const identity::PublicKey& /*from*/,
                                std::span<const uint8_t> /*body*/, base::MonoTime /*now*/) {}

}  // namespace veln::peer
