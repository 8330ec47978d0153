// What the port mapper needs of the host: the IPv4 default gateway, the local address the system
// would use toward it, a random PCP nonce, and UDP request/response exchanges with the gateway.
//
// The routing-table readers are split into a pure parser, compiled on every platform and tested
// with recorded tables, and the platform's fetch: /proc/net/route on Linux (gateway_linux.cc),
// the NET_RT_DUMP sysctl on macOS (gateway_darwin.cc).
//
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "portmapper/portmapper.h"

namespace veln::portmapper {

// The gateway of the first IPv4 route whose destination is 0.0.0.0, which has the gateway flag
// and whose gateway is an IPv4 address other than 0.0.0.0. ErrNoGateway() when there is none or
// the table cannot be read.
base::Result<base::IPAddr> defaultGateway();

// The same rule over the text of Linux's /proc/net/route (hexadecimal fields in host byte order).
base::Result<base::IPAddr> parseProcNetRoute(std::string_view text);
// Reads and parses a /proc/net/route file.
base::Result<base::IPAddr> procNetRouteGateway(const std::filesystem::path& path);

// The same rule over the bytes of a macOS NET_RT_DUMP reply for AF_INET: route messages (a 92-byte
// rt_msghdr in host byte order, then the sockaddrs its rtm_addrs bits name, each padded to 4
// bytes). Messages of another version are skipped; a message that runs past the buffer or its own
// length ends the walk.
base::Result<base::IPAddr> parseRouteDump(std::span<const uint8_t> dump);

// The local IPv4 address a UDP socket connected to gateway:5351 gets (nothing is sent).
// "portmapper: no route toward gateway <gw>: <why>" when it cannot connect.
base::Result<base::IPAddr> localAddrToward(const base::IPAddr& gateway);

// 12 bytes from the system's cryptographic random source.
base::Result<Nonce> newPCPNonce();

// Up to kAttempts of udpExchangeOnce with gateway:5351; the first success is returned, else the
// last attempt's error. ErrCanceled() when `stop` fired before an attempt.
base::Result<std::vector<uint8_t>> udpExchange(std::stop_token stop, const base::IPAddr& gateway,
                                               std::span<const uint8_t> request,
                                               const Matcher& answers);
// The same against any server address (tests use a port of their own).
base::Result<std::vector<uint8_t>> udpExchangeWith(std::stop_token stop,
                                                   const base::AddrPort& server,
                                                   std::span<const uint8_t> request,
                                                   const Matcher& answers);

// One attempt: a new IPv4 UDP socket connected to `server` (so the kernel drops datagrams from
// any other address or port), the request sent once, then datagrams of up to kResponseBuffer
// bytes read until kAttemptTimeout has passed. The first datagram `answers` takes is returned;
// the others are dropped, so stray, stale or forged datagrams cannot end the wait early. When
// none was taken, the error is the reason the last one was dropped or, if nothing came, a
// timeout. Errors of the socket (an ICMP port unreachable among them) end the attempt at once.
base::Result<std::vector<uint8_t>> udpExchangeOnce(std::stop_token stop,
                                                   const base::AddrPort& server,
                                                   std::span<const uint8_t> request,
                                                   const Matcher& answers);

}  // namespace veln::portmapper
