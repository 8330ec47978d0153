/*
 * Creates sockets and translates addresses in both directions between base::AddrPort and the
 * kernel's structures. ToSockaddr takes the socket's family from its caller, since an IPv4 address
 * is laid out differently on an IPv4 and an IPv6 socket; FromSockaddr undoes both forms. The only
 * state kept between calls is a per-thread cache of the last interface name.
 */
#include "transport/sockaddr.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

namespace veln::transport {

int NewSocket(int family, int type) {
#ifdef SOCK_CLOEXEC
  // Setting the flag within socket(2) leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  return socket(family, type | SOCK_CLOEXEC, 0);
#else
  int fd = socket(family, type, 0);
  if (fd < 0) return fd;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
#endif
}

base::Result<socklen_t> ToSockaddr(const base::AddrPort& ap, int family, sockaddr_storage& out) {
  // Zeroing also leaves sin6_scope_id at 0 for an address without a zone.
  std::memset(&out, 0, sizeof out);
  const base::IPAddr& ip = ap.addr();
  if (!ip.IsValid()) return base::Fail("transport: invalid address");
  if (family == AF_INET) {
    // Unmap lets an IPv4-mapped IPv6 address through on an IPv4 socket.
    base::IPAddr v4 = ip.Unmap();
    if (!v4.Is4()) {
      return base::Fail(
          base::Error::FromErrno(base::StrCat("transport: ", ap.String()), EAFNOSUPPORT));
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    std::array<uint8_t, 4> b = v4.As4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    return static_cast<socklen_t>(sizeof(sockaddr_in));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  std::array<uint8_t, 16> b = ip.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), b.size());
  if (ip.Is6() && !ip.zone().empty()) {
    const std::string& zone = ip.zone();
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) {
      // Not an interface name, so the whole zone must be a non-zero decimal number: "3" gives
      // scope 3, while "3x" and "0" are refused.
      auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || p != zone.data() + zone.size() || index == 0) {
        return base::Fail(base::StrCat("transport: unknown zone ", base::Quote(zone)));
      }
    }
    sin6->sin6_scope_id = index;
  }
  return static_cast<socklen_t>(sizeof(sockaddr_in6));
}

base::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len) {
  // The length is checked before any address field is read, so a truncated structure falls through
  // to the empty AddrPort at the end.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, b.size());
    return base::AddrPort(base::IPAddr::V4(b), ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    std::string zone;
    if (sin6->sin6_scope_id != 0) {
      // Link-local peers send every datagram with the same scope; remember the last name so the
      // receive path does not ask the kernel once per packet.
      thread_local uint32_t cached_index = 0;
      thread_local std::string cached_name;
      // Scope 0 never gets here, so the initial cached_index of 0 cannot match and a thread's
      // first call looks the name up.
      if (sin6->sin6_scope_id != cached_index) {
        char name[IF_NAMESIZE];
        cached_name = if_indextoname(sin6->sin6_scope_id, name) != nullptr
                          ? std::string(name)
                          : std::to_string(sin6->sin6_scope_id);
        cached_index = sin6->sin6_scope_id;
      }
      zone = cached_name;
    }
    base::IPAddr ip = base::IPAddr::V6(b, std::move(zone)).Unmap();
    return base::AddrPort(ip, ntohs(sin6->sin6_port));
  }
  return base::AddrPort();
}

}  // namespace veln::transport
