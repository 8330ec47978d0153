// The node's own endpoints as seen from its LAN: the private addresses of its interfaces paired
// with the UDP port it listens on, and the scope tests that sort endpoints into private and
// public ones.
//
// Only private LAN addresses are advertised as local endpoints (IPv4 10/8, 172.16/12,
// 192.168/16 and IPv6 fc00::/8): a peer on the same LAN reaches them directly, and nobody else
// can. Loopback, link-local, multicast, public addresses and the overlay's own range fd00::/8
// are never advertised.
//
// interfaceAddrs asks the operating system (netlink on Linux, getifaddrs on macOS); everything
// else is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace veln::peer {

// One address of a host interface, as the system reports it.
struct InterfaceAddr {
  // The address bytes: 4 for IPv4, 16 for IPv6 (an IPv4-mapped one counts as IPv4); any other
  // length is not an address and is skipped.
  std::vector<uint8_t> ip;
  // The prefix length; negative when the entry carries none (it is then not an interface
  // address with a prefix, and is skipped).
  int prefix = -1;
};

// At most this many local endpoints are advertised.
inline constexpr size_t kMaxLocalEndpoints = 4;

// Private or loopback: 10/8, 172.16/12, 192.168/16, fc00::/7, 127/8, ::1, after turning an
// IPv4-mapped address into IPv4. Everything else, the invalid address included, is public.
bool isPrivateEndpoint(const base::AddrPort& ep);

// A private LAN address worth advertising: private (as isPrivateEndpoint), and neither loopback,
// link-local, multicast, unspecified nor inside the overlay range fd00::/8.
bool isLocalCandidate(const base::IPAddr& addr);

// Walks the addresses in the system's order, keeps the local candidates paired with `port`, and
// stops after kMaxLocalEndpoints.
std::vector<base::AddrPort> filterLocalEndpoints(std::span<const InterfaceAddr> addrs,
                                                 uint16_t port);

// The addresses of every interface of the host, in the order the system gives them.
base::Result<std::vector<InterfaceAddr>> interfaceAddrs();

// The default local-endpoint function of the manager: filterLocalEndpoints over
// interfaceAddrs(), or nothing when the system cannot be asked.
std::vector<base::AddrPort> localEndpoints(uint16_t port);

// Linux: the interface addresses in one buffer of a netlink RTM_GETADDR dump reply (several
// messages back to back). Appends to `out`; returns true once the dump's end (NLMSG_DONE) is
// seen, false when more buffers follow. Malformed messages end the walk of this buffer. A
// netlink error message yields an error.
base::Result<bool> parseNetlinkAddrs(std::span<const uint8_t> buf, std::vector<InterfaceAddr>& out);

}  // namespace veln::peer
