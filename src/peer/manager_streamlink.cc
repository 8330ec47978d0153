// Stream links as paths: forgetting a link whose reader ended. Links become a peer's path
// through the path update of the receive path (HandleLink).
#include "peer/manager.h"

namespace veln::peer {

void Manager::ClearLink(const Link& link) {
  base::MutexLock lock(mu_);
  for (auto& [key, p] : peers_) {
    if (p->link && p->link == link) {
      p->link.reset();
      log_.Info("tls link closed", {{"peer", p->name}});
    }
  }
}

// No dial attempts are remembered yet.
void Manager::forgetStreamLinkStateLocked(const identity::PublicKey& /*key*/) {}

void Manager::streamLinkStateNamingLocked(const identity::PublicKey& /*key*/,
                                          std::vector<std::string>& /*out*/) const {}

}  // namespace veln::peer
