// Router port mapping: asks the local IPv4 gateway to forward a public UDP port to the daemon's
// socket, first with PCP (RFC 6887, MAP opcode) and, when that fails, with NAT-PMP (RFC 6886),
// keeps the mapping renewed, and reports every change of the public endpoint through a callback
// (the daemon passes the manager's SetMappedEndpoint). When the mapping is lost the callback gets
// the empty endpoint, so the manager stops advertising it.
//
// Everything that touches the network, the routing table, the random source or the clock comes in
// as a function value (Hooks), so the state machine runs against fakes in tests; NewMapper
// installs the real ones (gateway.h).
//
// Threading: one task runs Run; a Mapper is not shared. The callback is called on that task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"

namespace veln::portmapper {

// The gateway's PCP and NAT-PMP server port (both protocols share it).
inline constexpr uint16_t kServerPort = 5351;
// Lifetime asked for in both protocols, in seconds; the gateway may grant less.
inline constexpr uint32_t kRequestedLifetime = 7200;
// One request: each attempt waits this long for an answer, at most kAttempts times, so a silent
// gateway costs at most 750 ms per request.
inline constexpr auto kAttemptTimeout = std::chrono::milliseconds(250);
inline constexpr int kAttempts = 3;
// Largest response read; longer datagrams are cut (the fields read all lie in the first 60 bytes).
inline constexpr size_t kResponseBuffer = 512;
// After a cycle in which neither protocol produced a mapping.
inline constexpr auto kRetryWait = std::chrono::seconds(600);
// Renewals never come closer than this, whatever lifetime the gateway grants.
inline constexpr auto kMinRenewWait = std::chrono::milliseconds(500);

// The PCP mapping nonce (RFC 6887 section 11.1): made once per Mapper and sent in every request,
// renewals included, so the gateway recognises the mapping as ours.
using Nonce = std::array<uint8_t, 12>;

// "portmapper: no IPv4 default gateway": no usable default route (or the table is unreadable).
const base::Error& ErrNoGateway();
// "portmapper: gateway refused the mapping": wrapped by every failure in which the gateway
// answered but gave no usable mapping (a result code, a zero lifetime or port, an address that is
// not public). Test with Has(ErrRefused()).
const base::Error& ErrRefused();
// "context canceled": the stop token fired during an exchange.
const base::Error& ErrCanceled();

// One granted mapping.
struct Mapping {
  base::AddrPort external;  // the public address (IPv4 when the gateway sent an IPv4-mapped one)
  std::chrono::seconds lifetime{0};
  std::string proto;  // "pcp" or "natpmp"

  bool operator==(const Mapping&) const = default;
};

// Decides whether a received datagram answers the request just sent: ok to take it, or the reason
// it does not (then it is dropped and the wait goes on).
using Matcher = std::function<base::Status(std::span<const uint8_t> response)>;

// Sends `request` to the gateway and returns the first datagram from it that `answers` takes.
using ExchangeFn = std::function<base::Result<std::vector<uint8_t>>(
    std::stop_token stop, const base::IPAddr& gateway, std::span<const uint8_t> request,
    const Matcher& answers)>;
using GatewayFn = std::function<base::Result<base::IPAddr>()>;
using LocalAddrFn = std::function<base::Result<base::IPAddr>(const base::IPAddr& gateway)>;
using NonceFn = std::function<base::Result<Nonce>()>;
// The wait before the next cycle after a mapping with this lifetime was granted.
using RenewFn = std::function<base::Duration(base::Duration lifetime)>;
// Waits `d`; false when `stop` fired first.
using WaitFn = std::function<bool(std::stop_token stop, base::Duration d)>;
// Receives each change of the public endpoint; the zero AddrPort means "none any more".
using ReportFn = std::function<void(const base::AddrPort& external)>;

// Half the granted lifetime, but never less than kMinRenewWait.
base::Duration renewInterval(base::Duration lifetime);

// Whether a gateway-reported external address can be advertised to peers: an IPv4-mapped address
// is judged as IPv4; refused are the carrier-grade NAT range 100.64.0.0/10, the zero address and
// private, loopback, link-local, unspecified and multicast addresses.
bool routableExternal(const base::IPAddr& addr);

class Mapper {
 public:
  struct Hooks {
    ExchangeFn exchange;
    GatewayFn gateway;
    LocalAddrFn local_addr;
    NonceFn nonce;
    RenewFn renew_every;
    WaitFn wait;
    // The wait after a failed cycle.
    base::Duration retry_wait = kRetryWait;
  };

  // `log` must outlive the Mapper.
  Mapper(uint16_t internal_port, base::Logger& log, Hooks hooks);

  // The renewal loop: one cycle, then a wait (half the lease after a success, retry_wait after a
  // failure), until `stop` fires. Starts with no endpoint reported; reports an endpoint when a
  // cycle yields a different one and the empty endpoint when a cycle fails while one is
  // reported. Returns as soon as `stop` fires; no release is sent (the gateway lets the mapping
  // run out at the end of its lifetime).
  void Run(std::stop_token stop, const ReportFn& report);

  // One cycle: the gateway, then PCP, then NAT-PMP if PCP failed.
  base::Result<Mapping> mapOnce(std::stop_token stop);
  // One PCP MAP request to `gateway` with this Mapper's nonce.
  base::Result<Mapping> mapPCP(std::stop_token stop, const base::IPAddr& gateway);
  // One NAT-PMP mapping request and one external address request to `gateway`.
  base::Result<Mapping> mapNATPMP(std::stop_token stop, const base::IPAddr& gateway);

 private:
  uint16_t internal_port_;
  base::Logger& log_;
  Hooks hooks_;
  Nonce pcp_nonce_{};
  bool has_nonce_ = false;
};

// A Mapper for the daemon: real UDP exchanges, the system's default gateway and local address,
// a random nonce, renewal at half the lease and a real wait. When the environment variable
// VELN_PORTMAP_RETRY_FOR_TEST holds a whole number of seconds from 1 to 600, it replaces the
// 600-second wait after a failed cycle; the end-to-end tests set it to watch a restarted gateway
// being picked up again. Operators have no reason to set it.
Mapper NewMapper(uint16_t internal_port, base::Logger& log);

// The lease as a log value: "2h0m0s", "30m0s", "4s".
std::string leaseText(std::chrono::seconds lease);

// For the codecs: a refused failure, "portmapper: gateway refused the mapping: <detail>", which
// wraps ErrRefused(); and a byte in the form "0x81" ("0x0" for zero).
base::Error refusedError(std::string_view detail);
std::string hexByte(uint8_t b);

}  // namespace veln::portmapper
