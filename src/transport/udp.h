// The daemon's one UDP socket: every handshake, data, control and relay packet of the node goes
// out and comes in here.
//
// The socket is dual-stack (one IPv6 wildcard socket that also carries IPv4); IPv4 senders reach
// the handler as plain IPv4 addresses, never in their IPv4-mapped IPv6 form, so they compare equal
// to the endpoints written in configurations and learned from peers. On a host without IPv6 the
// socket falls back to IPv4 only.
//
// Thread safety: Send may be called from any thread, also while ReadLoop runs on its own thread.
// Close may be called from any thread; it wakes a running ReadLoop, which then returns. The
// object must outlive the ReadLoop call and every concurrent Send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netaddr.h"

namespace veln::transport {

// Text of the error Send returns for a destination without a valid address.
inline constexpr char kInvalidDestination[] = "transport: invalid destination";

class UDP {
 public:
  // Receives one datagram: the handler owns `packet` (an exact-size copy) and may keep it.
  using Handler = std::function<void(std::vector<uint8_t> packet, const base::AddrPort& from)>;

  // Opens the socket on the wildcard address and `port` (0 picks an ephemeral port). The socket
  // buffers are enlarged to several megabytes (beyond the system limit when the process may).
  // Errors: "transport: listen udp :<port>: <reason>" with the errno kept.
  static base::Result<std::unique_ptr<UDP>> Listen(uint16_t port);

  ~UDP();
  UDP(const UDP&) = delete;
  UDP& operator=(const UDP&) = delete;

  // Sends one datagram. A destination whose address is not valid fails with
  // kInvalidDestination and nothing is sent; other failures carry the socket's errno
  // ("sendto: network is unreachable"). After Close: "sendto: bad file descriptor".
  base::Status Send(std::span<const uint8_t> packet, const base::AddrPort& to) EXCLUDES(mu_);

  // Receives datagrams and calls `handler` for each, on the calling thread, until the socket is
  // closed; the next datagram is read only after the handler returns. Receive errors other than
  // the closed socket are logged at debug level through `log` (when given) as
  // "transport: udp read error, continuing" and the loop goes on. Returns silently after Close.
  void ReadLoop(const Handler& handler, base::Logger* log = nullptr) EXCLUDES(mu_);

  // The port the socket is bound to (0 after Close).
  uint16_t LocalPort() const EXCLUDES(mu_);

  // Closes the socket and makes a running ReadLoop return. A second Close fails with
  // "transport: udp socket already closed".
  base::Status Close() EXCLUDES(mu_);

 private:
  UDP(int fd, int family) : fd_(fd), family_(family) {}

  // Shared holders use the descriptor (sending, receiving); Close takes it exclusively to release
  // it, so no thread can ever use a descriptor number the kernel has handed out again.
  mutable base::SharedMutex mu_;
  int fd_ GUARDED_BY(mu_);
  const int family_;  // AF_INET6 (dual-stack) or AF_INET (host without IPv6)
  std::atomic<bool> closed_{false};
};

}  // namespace veln::transport
