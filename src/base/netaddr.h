// IP addresses and address+port values (endpoints), as plain comparable values.
//
// An IPAddr is invalid (the zero value), IPv4, or IPv6 with an optional zone. IPv4-mapped IPv6
// addresses (::ffff:1.2.3.4) stay IPv6 until Unmap() is called. Text forms: dotted quad for
// IPv4, RFC 5952 for IPv6 (lower-case hex, leading zeros dropped, the longest run of two or more
// zero groups written "::", the first such run on a tie; a mapped address ends in dotted quad),
// then "%zone" when there is one.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veln::base {

class IPAddr {
 public:
  IPAddr() = default;  // invalid
  static IPAddr V4(const std::array<uint8_t, 4>& b);
  static IPAddr V6(const std::array<uint8_t, 16>& b, std::string zone = {});

  // Parses an address literal without brackets or port: "192.0.2.1", "2001:db8::1",
  // "fe80::1%eth0", "::ffff:192.0.2.1". Leading zeros in IPv4 octets are rejected.
  // Errors: "ParseAddr(%q): <reason>".
  static Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;  // IPv6 form of an IPv4 address, ::ffff:a.b.c.d
  // An IPv4-mapped address becomes plain IPv4 (zone dropped); anything else is unchanged.
  IPAddr Unmap() const;

  // Valid only for Is4(); the four bytes in network order.
  std::array<uint8_t, 4> As4() const;
  // Any valid address as 16 bytes (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> As16() const { return b_; }
  const std::string& zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;  // no-op for IPv4

  bool IsUnspecified() const;       // 0.0.0.0 or ::
  bool IsLoopback() const;          // 127/8 or ::1
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsMulticast() const;         // 224/4, ff00::/8
  bool IsGlobalUnicast() const;     // valid, not any of the above, not 255.255.255.255

  // "invalid IP" for the zero value.
  std::string String() const;

  // Ordering: invalid < IPv4 < IPv6; then bytes; then zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 stored as ::ffff:a.b.c.d
  uint8_t bits_ = 0;             // 0 invalid, 32 IPv4, 128 IPv6
  std::string zone_;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  // "1.2.3.4:7000", "[2001:db8::1]:7000", "[fe80::1%eth0]:7000". The port is a decimal number
  // 0..65535. Errors name the input: "invalid AddrPort %q: <reason>" style texts; callers wrap.
  static Result<AddrPort> Parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:7000", "[2001:db8::1]:7000", "invalid AddrPort" for the zero value.
  std::string String() const;

  std::strong_ordering operator<=>(const AddrPort& o) const;
  bool operator==(const AddrPort& o) const = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

struct IPAddrHash {
  size_t operator()(const IPAddr& a) const;
};
struct AddrPortHash {
  size_t operator()(const AddrPort& a) const;
};

}  // namespace veln::base

template <>
struct std::hash<veln::base::IPAddr> : veln::base::IPAddrHash {};
template <>
struct std::hash<veln::base::AddrPort> : veln::base::AddrPortHash {};
