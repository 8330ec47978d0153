// The IPv4 default gateway from Linux's /proc/net/route. The file lists the main routing table,
// one route per line after a header:
//   Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
//   eth0  00000000    0101A8C0 0003  0      0   100    00000000 0 0 0
// Addresses are the 4 bytes of the address read as a host-order integer and printed in hex, so
// "0101A8C0" on a little-endian machine is 192.168.1.1.
#include <bit>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "portmapper/gateway.h"

namespace veln::portmapper {
namespace {

constexpr uint32_t kRouteFlagGateway = 0x0002;  // RTF_GATEWAY

bool parseHex(std::string_view field, uint32_t& out) {
  if (field.empty() || field.size() > 8) return false;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), out, 16);
  return ec == std::errc() && p == field.data() + field.size();
}

}  // namespace

base::Result<base::IPAddr> parseProcNetRoute(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, dst, gw, flags;
    if (!(fields >> iface >> dst >> gw >> flags)) continue;
    uint32_t d, g, f;
    if (!parseHex(dst, d) || !parseHex(gw, g) || !parseHex(flags, f)) continue;
    if (d != 0 || g == 0 || (f & kRouteFlagGateway) == 0) continue;
    // The integer's bytes in memory are the address bytes in network order.
    return base::IPAddr::V4(std::bit_cast<std::array<uint8_t, 4>>(g));
  }
  return base::Fail(ErrNoGateway());
}

base::Result<base::IPAddr> procNetRouteGateway(const std::filesystem::path& path) {
  std::ifstream f(path);
  if (!f) return base::Fail(ErrNoGateway());
  std::ostringstream text;
  text << f.rdbuf();
  return parseProcNetRoute(text.str());
}

#ifdef __linux__
base::Result<base::IPAddr> defaultGateway() { return procNetRouteGateway("/proc/net/route"); }
#endif  // __linux__

}  // namespace veln::portmapper
