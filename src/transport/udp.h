// The daemon's one UDP socket: every handshake, data, control and relay packet of the node goes
// out and comes in here.
//
// The socket is dual-stack (one IPv6 wildcard socket that also carries IPv4); IPv4 senders reach
// the handler as plain IPv4 addresses, never in their IPv4-mapped IPv6 form, so they compare equal
// to the endpoints written in configurations and learned from peers. On a host without IPv6 the
// socket falls back to IPv4 only.
//
// Bursts to one peer leave in few system calls: a Batch gathers datagrams and SendBatch hands them
// to the kernel together, consecutive equal-sized datagrams to one destination as one UDP GSO
// message (Linux), which the kernel cuts into datagrams. On receive the socket accepts datagrams
// the kernel coalesced (UDP GRO) and hands each one up on its own.
//
// Thread safety: Send and SendBatch may be called from any thread, also while ReadLoop runs on its
// own thread. Close may be called from any thread; it wakes a running ReadLoop, which then
// returns. The object must outlive the ReadLoop call and every concurrent Send and SendBatch.
#pragma once

#include <atomic>
#include <cstddef>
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
  // Receives one datagram: `packet` is a view of the loop's receive buffer, valid only until the
  // handler returns (a handler that keeps the bytes copies them). Nothing is copied or allocated
  // per datagram on the way up.
  using Handler = std::function<void(std::span<const uint8_t> packet, const base::AddrPort& from)>;

  // Datagrams gathered on one thread to leave in as few system calls as the kernel allows. Add
  // copies the bytes into one arena, which keeps its capacity across Clear, so a batch reused for
  // every burst stops allocating. Not thread-safe: one thread fills and sends a batch.
  class Batch {
   public:
    // Appends a copy of `datagram` for `to`. An invalid destination is kept and reported by
    // SendBatch, in its place.
    void Add(std::span<const uint8_t> datagram, const base::AddrPort& to);
    // Appends a datagram of `len` bytes for `to` and returns its bytes for the caller to write
    // (a frame sealed straight into the batch); valid until the next Add, Append or Clear.
    std::span<uint8_t> Append(size_t len, const base::AddrPort& to);
    // Takes back the datagram added last (one whose writing failed).
    void DropLast();
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void Clear();

   private:
    friend class UDP;
    struct Entry {
      size_t offset;  // into bytes_
      size_t len;
      base::AddrPort to;
    };
    // The datagrams back to back, in the order added, in bytes_[0, used_); bytes_ only grows.
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
    std::vector<Entry> entries_;
  };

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

  // Sends every datagram of `batch` in order, then clears it (also on failure). On Linux,
  // consecutive datagrams to one destination with equal lengths (the last of such a run may be
  // shorter, not empty) leave as one UDP GSO message of at most 64 datagrams and 65000 bytes, and
  // the messages go out in sendmmsg calls; elsewhere each datagram is one system call. If the
  // kernel refuses GSO (an egress device without checksum offload, an old kernel), the socket stops
  // using it for good; a run refused so, or for segments larger than the route's MTU, is sent
  // again as separate datagrams. Returns the first failure in batch order after trying every
  // datagram: kInvalidDestination for a destination without a valid address, an address
  // conversion error ("transport: unknown zone ..."), or the system call's errno ("sendmmsg:
  // network is unreachable"; "sendmmsg: bad file descriptor" after Close; "sendmsg: ..." off
  // Linux). The datagrams of a message that failed otherwise are not retried.
  base::Status SendBatch(Batch& batch) EXCLUDES(mu_);

  // Receives datagrams and calls `handler` for each, on the calling thread, until the socket is
  // closed; the next datagrams are read only after the handler returns. One receive call takes
  // every datagram already queued (up to a few dozen messages), and a message the kernel
  // coalesced is split into its datagrams, handed up one by one in order with their exact sizes.
  // After the handler has seen every datagram of one receive call, `drained` (when given) is
  // called on the same thread, so the caller can flush what the handler queued. Receive errors
  // other than the closed socket are logged at debug level through `log` (when given) as
  // "transport: udp read error, continuing" and the loop goes on. Returns silently after Close.
  void ReadLoop(const Handler& handler, base::Logger* log = nullptr,
                const std::function<void()>& drained = {}) EXCLUDES(mu_);

  // The port the socket is bound to (0 after Close).
  uint16_t LocalPort() const EXCLUDES(mu_);

  // Closes the socket and makes a running ReadLoop return. A second Close fails with
  // "transport: udp socket already closed".
  base::Status Close() EXCLUDES(mu_);

 private:
  UDP(int fd, int family, bool gso) : fd_(fd), family_(family), gso_(gso) {}

  // Shared holders use the descriptor (sending, receiving); Close takes it exclusively to release
  // it, so no thread can ever use a descriptor number the kernel has handed out again.
  mutable base::SharedMutex mu_;
  int fd_ GUARDED_BY(mu_);
  const int family_;  // AF_INET6 (dual-stack) or AF_INET (host without IPv6)
  std::atomic<bool> closed_{false};
  // Whether SendBatch may send GSO messages: the kernel knows UDP_SEGMENT and has not refused it
  // on this socket yet. Cleared for good at the first refusal.
  std::atomic<bool> gso_;
};

}  // namespace veln::transport
