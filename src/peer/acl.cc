/*
 * Decides on one packet without keeping state: walkIPv6Headers finds the upper-layer header, whose
 * destination port or ICMPv6 type settles the answer.
 */
#include "peer/acl.h"

#include "peer/ipv6.h"

namespace veln::peer {

bool allowInner(std::span<const uint8_t> p, const ServiceSet& services) {
  auto ul = walkIPv6Headers(p);
  if (!ul) return false;
  switch (ul->proto) {
    case kProtoTCP:
    case kProtoUDP: {
      // Both ports lie in the first four bytes, so a longer cut-off header still passes. Bytes
      // 0x00 0x16 at offset 2 give port 22.
      if (ul->offset + 4 > p.size()) return false;
      uint16_t dst = static_cast<uint16_t>(p[ul->offset + 2] << 8 | p[ul->offset + 3]);
      return services.contains(serviceKey{ul->proto, dst});
    }
    case kProtoICMPv6: {
      if (ul->offset >= p.size()) return false;
      switch (p[ul->offset]) {
        case 1:    // destination unreachable
        case 2:    // packet too big
        case 3:    // time exceeded
        case 4:    // parameter problem
        case 128:  // echo request
        case 129:  // echo reply
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

}  // namespace veln::peer
