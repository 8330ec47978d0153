// Scope tests and the filter that turns interface addresses into advertised local endpoints.
#include "peer/localendpoints.h"

#include <algorithm>
#include <array>
#include <utility>

namespace veln::peer {

bool isPrivateEndpoint(const base::AddrPort& ep) {
  const base::IPAddr a = ep.addr().Unmap();
  return a.IsPrivate() || a.IsLoopback();
}

// fc00::1 passes, while fd12::1 counts as private but fails the last test. The first byte is
// looked at only for IPv6.
bool isLocalCandidate(const base::IPAddr& addr) {
  const base::IPAddr a = addr.Unmap();
  if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsUnspecified() ||
      !a.IsPrivate()) {
    return false;
  }
  // fd00::/8 is the overlay's own range: advertising it would point peers at the tunnel.
  return !(a.Is6() && a.As16()[0] == 0xfd);
}

std::vector<base::AddrPort> filterLocalEndpoints(std::span<const InterfaceAddr> addrs,
                                                 uint16_t port) {
  std::vector<base::AddrPort> out;
  for (const InterfaceAddr& ia : addrs) {
    // Only kept addresses count towards the limit; skipped entries use up no place.
    if (out.size() >= kMaxLocalEndpoints) break;
    if (ia.prefix < 0) continue;
    base::IPAddr a;
    if (ia.ip.size() == 4) {
      a = base::IPAddr::V4({ia.ip[0], ia.ip[1], ia.ip[2], ia.ip[3]});
    } else if (ia.ip.size() == 16) {
      std::array<uint8_t, 16> b{};
      std::copy(ia.ip.begin(), ia.ip.end(), b.begin());
      a = base::IPAddr::V6(b).Unmap();
    } else {
      continue;
    }
    if (isLocalCandidate(a)) out.emplace_back(std::move(a), port);
  }
  return out;
}

std::vector<base::AddrPort> localEndpoints(uint16_t port) {
  base::Result<std::vector<InterfaceAddr>> addrs = interfaceAddrs();
  // The caller gets an empty list both on failure and when no address qualifies, and cannot tell
  // the two apart.
  if (!addrs) return {};
  return filterLocalEndpoints(*addrs, port);
}

}  // namespace veln::peer
