/*
 * Names a peer's current path; a relay outranks a stream link when both are set.
 */
#include "peer/peer.h"

namespace veln::peer {

std::string pathStringOf(const Peer* relay, const Sender* link) {
  if (relay != nullptr) return "relay(" + relay->name + ")";
  if (link != nullptr) return "tls";
  return "direct";
}

}  // namespace veln::peer
