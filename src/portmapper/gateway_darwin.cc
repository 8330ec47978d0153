// The IPv4 default gateway on macOS, from the routing table that sysctl(NET_RT_DUMP) returns.
//
// The reply is a sequence of route messages. Each starts with a struct rt_msghdr (92 bytes, host
// byte order):
//   <[2] rtm_msglen> <[1] rtm_version = 5> <[1] rtm_type> <[2] rtm_index> <[2] padding>
//   <[4] rtm_flags> <[4] rtm_addrs> <[4] rtm_pid> <[4] rtm_seq> <[4] rtm_errno> <[4] rtm_use>
//   <[4] rtm_inits> <[56] rtm_rmx>
// followed, for each bit set in rtm_addrs from the lowest (RTA_DST, RTA_GATEWAY, RTA_NETMASK,
// ...), by a sockaddr: <[1] sa_len> <[1] sa_family> <data>, taking sa_len bytes rounded up to a
// multiple of 4 (4 when sa_len is 0). An IPv4 sockaddr_in has its address at offset 4.
// The walk is plain byte reading, so it is compiled and tested on every platform; only the fetch
// is macOS's own.
#include <algorithm>
#include <cerrno>

#include "base/bytes.h"
#include "portmapper/gateway.h"

#ifdef __APPLE__
#include <net/route.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#endif

namespace veln::portmapper {
namespace {

constexpr size_t kRtMsgHdrSize = 92;
constexpr size_t kMsgLenOffset = 0;
constexpr size_t kVersionOffset = 2;
constexpr size_t kFlagsOffset = 8;
constexpr size_t kAddrsOffset = 12;
constexpr uint8_t kRtmVersion = 5;
constexpr uint32_t kRtfGateway = 0x2;
constexpr uint32_t kRtaDst = 0x1;
constexpr uint32_t kRtaGateway = 0x2;
constexpr int kRtaxMax = 8;
constexpr uint8_t kAfInet = 2;

#ifdef __APPLE__
static_assert(sizeof(rt_msghdr) == kRtMsgHdrSize);
static_assert(offsetof(rt_msghdr, rtm_msglen) == kMsgLenOffset);
static_assert(offsetof(rt_msghdr, rtm_version) == kVersionOffset);
static_assert(offsetof(rt_msghdr, rtm_flags) == kFlagsOffset);
static_assert(offsetof(rt_msghdr, rtm_addrs) == kAddrsOffset);
static_assert(RTM_VERSION == kRtmVersion && RTF_GATEWAY == kRtfGateway);
static_assert(RTA_DST == kRtaDst && RTA_GATEWAY == kRtaGateway && RTAX_MAX == kRtaxMax);
static_assert(AF_INET == kAfInet);
#endif

// Host byte order on both macOS targets (arm64, x86-64) is little-endian.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return base::GetU32Le(p); }

// An IPv4 sockaddr's address; invalid for anything else. The kernel may shorten a sockaddr by
// leaving out trailing zero bytes; the missing address bytes are zero.
base::IPAddr inet4(std::span<const uint8_t> sa) {
  if (sa.size() < 2 || sa[1] != kAfInet) return base::IPAddr();
  std::array<uint8_t, 4> a{};
  for (size_t i = 0; i < a.size() && 4 + i < sa.size(); ++i) a[i] = sa[4 + i];
  return base::IPAddr::V4(a);
}

}  // namespace

base::Result<base::IPAddr> parseRouteDump(std::span<const uint8_t> dump) {
  size_t off = 0;
  while (dump.size() - off >= kRtMsgHdrSize) {
    const uint8_t* m = dump.data() + off;
    const size_t len = u16(m + kMsgLenOffset);
    if (len < kRtMsgHdrSize || len > dump.size() - off) break;
    off += len;
    if (m[kVersionOffset] != kRtmVersion) continue;
    const uint32_t flags = u32(m + kFlagsOffset);
    const uint32_t addrs = u32(m + kAddrsOffset);
    std::span<const uint8_t> sa[kRtaxMax];
    size_t at = kRtMsgHdrSize;
    bool bad = false;
    for (int i = 0; i < kRtaxMax && !bad; ++i) {
      if ((addrs & (1u << i)) == 0) continue;
      if (at >= len) {
        bad = true;
        break;
      }
      const size_t sa_len = m[at];
      const size_t step = sa_len == 0 ? 4 : (sa_len + 3) / 4 * 4;
      if (sa_len > len - at) {
        bad = true;
        break;
      }
      sa[i] = std::span<const uint8_t>(m + at, sa_len);
      at = std::min(len, at + step);
    }
    if (bad) break;
    if ((addrs & (kRtaDst | kRtaGateway)) != (kRtaDst | kRtaGateway)) continue;
    if ((flags & kRtfGateway) == 0) continue;
    const base::IPAddr dst = inet4(sa[0]);
    const base::IPAddr gw = inet4(sa[1]);
    if (!dst.IsValid() || !dst.IsUnspecified() || !gw.IsValid() || gw.IsUnspecified()) continue;
    return gw;
  }
  return base::Fail(ErrNoGateway());
}

#ifdef __APPLE__
base::Result<base::IPAddr> defaultGateway() {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, AF_INET, NET_RT_DUMP, 0};
  // The table can grow between asking for its size and fetching it: ask again with more room.
  for (int tries = 0; tries < 3; ++tries) {
    size_t len = 0;
    if (sysctl(mib, 6, nullptr, &len, nullptr, 0) != 0) break;
    std::vector<uint8_t> buf(len + len / 4 + 256);
    len = buf.size();
    if (sysctl(mib, 6, buf.data(), &len, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      break;
    }
    return parseRouteDump(std::span<const uint8_t>(buf.data(), len));
  }
  return base::Fail(ErrNoGateway());
}
#endif  // __APPLE__

}  // namespace veln::portmapper
