// Vouches: members introducing new nodes to their peers. This node does not take part in
// introductions yet; vouch messages are accepted and ignored.
#include "peer/manager.h"

namespace veln::peer {

void Manager::handleVouchLocked(const identity::PublicKey& /*from*/,
                                std::span<const uint8_t> /*body*/, base::MonoTime /*now*/) {}

// No join candidates or vouch stamps are kept yet.
void Manager::forgetVouchStateLocked(const identity::PublicKey& /*key*/) {}

void Manager::vouchStateNamingLocked(const identity::PublicKey& /*key*/,
                                     std::vector<std::string>& /*out*/) const {}

}  // namespace veln::peer
