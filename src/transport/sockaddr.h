// Conversions between base::AddrPort and the socket API's address structures, shared by the UDP
// socket and the stream links of this directory.
#pragma once

#include <sys/socket.h>

#include "base/error.h"
#include "base/netaddr.h"

namespace veln::transport {

// Flags for send(2) and sendto(2): never raise SIGPIPE on a socket the far end has closed.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// socket(2) with close-on-exec (and, where the platform has it, SO_NOSIGPIPE); -1 and errno on
// failure.
int NewSocket(int family, int type);

// Fills `out` for a socket of `family` (AF_INET6 or AF_INET). On an AF_INET6 socket an IPv4
// address becomes its IPv4-mapped form; an IPv6 zone becomes the scope id (interface name or
// number). Fails for an invalid address, an unknown zone, or IPv6 on an AF_INET socket.
base::Result<socklen_t> ToSockaddr(const base::AddrPort& ap, int family, sockaddr_storage& out);

// The address in `sa`; IPv4-mapped IPv6 addresses come back as plain IPv4, a link-local scope id
// as the zone (interface name, or its number when the interface is unknown).
base::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

}  // namespace veln::transport
