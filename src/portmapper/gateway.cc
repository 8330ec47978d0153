/*
 * Opens short-lived connected IPv4 UDP sockets for two jobs: learning which local address the
 * kernel picks toward a gateway, and request/response exchanges. An exchange narrows in steps:
 * udpExchange fills in the port, udpExchangeWith repeats attempts, and udpExchangeOnce owns one
 * socket and one deadline. The sockets come from connectedSocket and pass to an fdCloser, which
 * closes them on whichever path returns. Calls share no state here; the stop token is how another
 * thread ends a running exchange.
 */
#include "portmapper/gateway.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "crypto/crypto.h"
#include "transport/sockaddr.h"

namespace veln::portmapper {
namespace {

// How long one poll may sleep, so a stop is noticed quickly during an attempt.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// Owns one descriptor until scope exit, since its users have several early returns after the
// socket opens. A negative value means there is nothing to close.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  // Two owners would close the same number twice, and the second close could hit a descriptor just
  // handed to another thread.
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// A UDP socket connected to `server`, or the reason it could not be made.
base::Result<int> connectedSocket(const base::AddrPort& server) {
  sockaddr_storage ss;
  base::Result<socklen_t> len = transport::ToSockaddr(server, AF_INET, ss);
  if (!len) return base::Fail(len.error());
  int fd = transport::NewSocket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return base::Fail(base::Error::FromErrno("socket", errno));
  // On a UDP socket this sends nothing: it fixes the peer and makes the kernel choose a route and
  // a local address.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), *len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(base::StrCat("connect to ", server.String()), err));
  }
  return fd;
}

}  // namespace

base::Result<base::IPAddr> localAddrToward(const base::IPAddr& gateway) {
  base::Result<int> fd = connectedSocket(base::AddrPort(gateway, kServerPort));
  if (!fd) {
    return base::FailWrap(base::StrCat("portmapper: no route toward gateway ", gateway.String()),
                          fd.error());
  }
  fdCloser closer(*fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::Error::FromErrno("portmapper: local address", errno));
  }
  if (ss.ss_family != AF_INET) {
    return base::Fail(
        base::StrCat("portmapper: unexpected local address family ", int{ss.ss_family}));
  }
  const base::IPAddr local =
      transport::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len).addr().Unmap();
  if (!local.Is4()) {
    return base::Fail(base::StrCat("portmapper: unparseable local address ", local.String()));
  }
  return local;
}

base::Result<Nonce> newPCPNonce() {
  Nonce n;
  if (base::Status st = crypto::RandomBytes(n); !st) return base::Fail(st.error());
  return n;
}

base::Result<std::vector<uint8_t>> udpExchangeOnce(std::stop_token stop,
                                                   const base::AddrPort& server,
                                                   std::span<const uint8_t> request,
                                                   const Matcher& answers) {
  base::Result<int> fd = connectedSocket(server);
  if (!fd) return base::FailWrap("portmapper", fd.error());
  fdCloser closer(*fd);
  // One deadline covers the whole attempt, so dropped datagrams cannot extend it, and the steady
  // clock ignores wall-clock changes.
  const auto deadline = std::chrono::steady_clock::now() + kAttemptTimeout;
  if (send(*fd, request.data(), request.size(), transport::kSendFlags) < 0) {
    return base::Fail(
        base::Error::FromErrno(base::StrCat("portmapper: write to ", server.String()), errno));
  }
  std::array<uint8_t, kResponseBuffer> buf;
  std::optional<base::Error> dropped;
  for (;;) {
    if (stop.stop_requested()) return base::Fail(ErrCanceled());
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      if (dropped) return base::Fail(*dropped);
      return base::Fail(base::Error::FromErrno(
          base::StrCat("portmapper: read from ", server.String()), ETIMEDOUT));
    }
    // With 120 ms left and nothing arriving, the sleeps are about 50, 50 and 20 ms. Rounding up
    // turns 0.3 ms into 1 ms; rounding down would give 0 and spin until the deadline.
    const auto slice = std::min<std::chrono::nanoseconds>(left, kStopCheck);
    pollfd p{*fd, POLLIN, 0};
    const int ready =
        poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready < 0 && errno != EINTR) {
      return base::Fail(base::Error::FromErrno("portmapper: poll", errno));
    }
    // A poll timeout and EINTR both go back to the stop and deadline checks.
    if (ready <= 0) continue;
    // Readiness does not guarantee a datagram, and a blocking read here would ignore both the stop
    // and the deadline.
    const ssize_t n = recv(*fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Fail(
          base::Error::FromErrno(base::StrCat("portmapper: read from ", server.String()), errno));
    }
    const std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
    // An empty Matcher accepts the first datagram.
    if (answers) {
      if (base::Status st = answers(got); !st) {
        dropped = st.error();
        continue;
      }
    }
    return std::vector<uint8_t>(got.begin(), got.end());
  }
}

base::Result<std::vector<uint8_t>> udpExchangeWith(std::stop_token stop,
                                                   const base::AddrPort& server,
                                                   std::span<const uint8_t> request,
                                                   const Matcher& answers) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (stop.stop_requested()) return base::Fail(ErrCanceled());
    base::Result<std::vector<uint8_t>> resp = udpExchangeOnce(stop, server, request, answers);
    if (resp) return resp;
    // A cancel during an attempt lands here too: the next pass reports it again, or, after the
    // final attempt, it is the error returned.
    last = resp.error();
  }
  // Set as long as kAttempts is at least 1.
  return base::Fail(*last);
}

base::Result<std::vector<uint8_t>> udpExchange(std::stop_token stop, const base::IPAddr& gateway,
                                               std::span<const uint8_t> request,
                                               const Matcher& answers) {
  return udpExchangeWith(stop, base::AddrPort(gateway, kServerPort), request, answers);
}

}  // namespace veln::portmapper
