// Service access control: which inbound packets a peer may send to this node.
//
// A node is reachable through the overlay only on the services it declares (protocol and port),
// on replies to flows it opened itself, and for a few ICMPv6 messages. The manager keeps the
// declared set and the flow records under its own lock; this header holds the value types and
// the pure decision over one packet and one service set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>

#include "identity/keys.h"

namespace veln::peer {

// How long a flow admits replies after its last packet, either way.
inline constexpr auto kFlowLifetime = std::chrono::seconds(300);

// A declared local service.
struct serviceKey {
  uint8_t proto = 0;  // IP protocol number: 6 (TCP) or 17 (UDP)
  uint16_t port = 0;
  bool operator==(const serviceKey&) const = default;
};

struct serviceKeyHash {
  size_t operator()(const serviceKey& k) const { return size_t{k.proto} << 16 | k.port; }
};

using ServiceSet = std::unordered_set<serviceKey, serviceKeyHash>;

// An outbound flow: this node sent from local `port` over `proto` to `peer`.
struct flowKey {
  identity::PublicKey peer;
  uint8_t proto = 0;
  uint16_t port = 0;
  bool operator==(const flowKey&) const = default;
};

struct flowKeyHash {
  size_t operator()(const flowKey& k) const {
    return identity::PublicKeyHash{}(k.peer) ^
           (size_t{k.proto} << 16 | k.port) * 0x9e3779b97f4a7c15ULL;
  }
};

// Whether p may enter under the service set alone (no flow record): TCP or UDP to a declared
// (protocol, destination port); ICMPv6 destination unreachable, packet too big, time exceeded,
// parameter problem, echo request and echo reply. Everything else is refused, including a
// packet whose extension headers cannot be walked and a packet whose first non-extension header
// is a fragment header (its ports could not be checked).
bool allowInner(std::span<const uint8_t> p, const ServiceSet& services);

}  // namespace veln::peer
