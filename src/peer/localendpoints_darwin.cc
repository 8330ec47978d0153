// Interface addresses on macOS, from getifaddrs: every entry with an IPv4 or IPv6 address, its
// prefix length counted from the netmask; entries without a netmask carry no prefix.
#ifdef __APPLE__

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "peer/localendpoints.h"

namespace veln::peer {
namespace {

int prefixOf(const sockaddr* mask, size_t addr_len) {
  if (mask == nullptr) return -1;
  const uint8_t* b = nullptr;
  if (mask->sa_family == AF_INET && addr_len == 4) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
  } else if (mask->sa_family == AF_INET6 && addr_len == 16) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  } else {
    return -1;
  }
  int n = 0;
  // Summing over all bytes needs no byte swapping, but it equals the prefix length only for a
  // contiguous mask.
  for (size_t i = 0; i < addr_len; i++) n += std::popcount(b[i]);
  return n;
}

}  // namespace

base::Result<std::vector<InterfaceAddr>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(base::Error::FromErrno("getifaddrs", errno));
  std::vector<InterfaceAddr> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    const sockaddr* sa = it->ifa_addr;
    // An entry may carry no address, and reading its family below would dereference null.
    if (sa == nullptr) continue;
    InterfaceAddr ia;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      ia.ip.assign(b, b + 4);
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      ia.ip.assign(b, b + 16);
    } else {
      continue;  // link-layer entries
    }
    // The size is 4 or 16 here, which tells prefixOf which mask family to expect.
    ia.prefix = prefixOf(it->ifa_netmask, ia.ip.size());
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  // The list is already freed, but out holds copies of the address bytes.
  return out;
}

}  // namespace veln::peer

#endif  // __APPLE__
