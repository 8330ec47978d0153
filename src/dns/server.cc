#include "dns/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace veln::dns {
namespace {

// Largest query read; a longer datagram is cut to this size (and will not decode).
constexpr size_t kReceiveBufferBytes = 4096;

bool setCloseOnExec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// Fills storage with the socket address of ap; returns its length.
socklen_t toSockaddr(const base::AddrPort& ap, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof(storage));
  const base::IPAddr& ip = ap.addr();
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    const std::array<uint8_t, 4> b = ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  const std::array<uint8_t, 16> b = ip.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), b.size());
  // A zone is only meaningful for link-local addresses; the DNS server listens on loopback.
  return sizeof(sockaddr_in6);
}

base::AddrPort fromSockaddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, b.size());
    return base::AddrPort(base::IPAddr::V4(b), ntohs(sin->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    return base::AddrPort(base::IPAddr::V6(b), ntohs(sin6->sin6_port));
  }
  return {};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Server::Server(std::string addr, std::shared_ptr<Resolver> res)
    : addr_(std::move(addr)), res_(std::move(res)) {}

Server::~Server() { (void)Close(); }

base::Status Server::Listen() {
  base::Result<base::AddrPort> ap = base::AddrPort::Parse(addr_);
  if (!ap) return base::FailWrap("dns", std::move(ap.error()));
  const std::string what = base::StrCat("dns: listen udp ", addr_);

  base::MutexLock lock(mu_);
  if (closed_) return base::Fail("dns: server closed");
  if (sock_ >= 0) return base::Fail("dns: already listening");

  sockaddr_storage sa;
  const socklen_t sa_len = toSockaddr(*ap, sa);
  int sock = ::socket(sa.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) return base::Fail(base::Error::FromErrno(what, errno));
  if (!setCloseOnExec(sock) || ::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) {
    const int err = errno;
    ::close(sock);
    return base::Fail(base::Error::FromErrno(what, err));
  }
  sockaddr_storage bound;
  socklen_t bound_len = sizeof(bound);
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    const int err = errno;
    ::close(sock);
    return base::Fail(base::Error::FromErrno(what, err));
  }
  int wake[2];
  if (::pipe(wake) != 0) {
    const int err = errno;
    ::close(sock);
    return base::Fail(base::Error::FromErrno(what, err));
  }
  if (!setCloseOnExec(wake[0]) || !setCloseOnExec(wake[1]) ||
      fcntl(wake[1], F_SETFL, O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(sock);
    ::close(wake[0]);
    ::close(wake[1]);
    return base::Fail(base::Error::FromErrno(what, err));
  }
  sock_ = sock;
  wake_r_ = wake[0];
  wake_w_ = wake[1];
  local_ = fromSockaddr(bound);
  return {};
}

void Server::Serve() {
  int sock;
  int wake;
  {
    base::MutexLock lock(mu_);
    if (closed_ || sock_ < 0 || serving_) return;
    serving_ = true;
    // Close() leaves both descriptors open until serving_ is false again, so the copies stay
    // valid (and are not reused by another open) for the whole loop.
    sock = sock_;
    wake = wake_r_;
  }

  std::array<uint8_t, kReceiveBufferBytes> buf;
  for (;;) {
    pollfd fds[2] = {{.fd = sock, .events = POLLIN, .revents = 0},
                     {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, /*timeout=*/-1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // Close() was called
    if (fds[0].revents == 0) continue;

    sockaddr_storage from;
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    std::optional<std::vector<uint8_t>> reply =
        res_->respond(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!reply) continue;
    // Never wait for buffer space: a blocked send would hold up Close(). A reply that cannot be
    // sent is dropped, as is any other send error.
    (void)::sendto(sock, reply->data(), reply->size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&from), from_len);
  }

  base::MutexLock lock(mu_);
  serving_ = false;
  serve_done_.notify_all();
}

base::Status Server::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (wake_w_ >= 0) {
    const uint8_t byte = 1;
    (void)::write(wake_w_, &byte, 1);
  }
  // Wait for Serve() to leave its loop before the descriptors go away. The wait releases mu_;
  // the analysis cannot follow the adopted std::mutex, so the loop condition is read with mu_
  // held again each time it is checked.
  while (serving_) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    serve_done_.wait(native);
    native.release();
  }
  int err = 0;
  if (sock_ >= 0 && ::close(sock_) != 0) err = errno;
  sock_ = -1;
  closeFd(wake_r_);
  closeFd(wake_w_);
  if (err != 0) return base::Fail(base::Error::FromErrno(base::StrCat("dns: close ", addr_), err));
  return {};
}

base::AddrPort Server::LocalAddr() const {
  base::MutexLock lock(mu_);
  return local_;
}

}  // namespace veln::dns
