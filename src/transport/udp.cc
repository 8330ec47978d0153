#include "transport/udp.h"

#include <array>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/sockaddr.h"

namespace veln::transport {
namespace {

// Fast tunnels lose datagrams in bursts when the kernel's default socket buffers (a few hundred
// kilobytes) fill while the reader is busy; 7 MiB absorbs several milliseconds at gigabit rates.
constexpr int kSocketBufferBytes = 7 << 20;

// The largest datagram the socket can carry; one buffer of this size is reused for every read.
constexpr size_t kMaxDatagram = 65535;

void sizeBuffers(int fd) {
  const int size = kSocketBufferBytes;
#ifdef SO_RCVBUFFORCE
  // The FORCE variants pass the system limit (net.core.rmem_max) but need CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
#else
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
#endif
}

}  // namespace

base::Result<std::unique_ptr<UDP>> UDP::Listen(uint16_t port) {
  const std::string what = base::StrCat("transport: listen udp :", port);
  int family = AF_INET6;
  int fd = NewSocket(AF_INET6, SOCK_DGRAM);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    fd = NewSocket(AF_INET, SOCK_DGRAM);
  }
  if (fd < 0) return base::Fail(base::Error::FromErrno(what, errno));

  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      int err = errno;
      close(fd);
      return base::Fail(base::Error::FromErrno(what, err));
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(what, err));
  }
  sizeBuffers(fd);
  return std::unique_ptr<UDP>(new UDP(fd, family));
}

UDP::~UDP() {
  base::WriterLock lock(mu_);
  if (fd_ >= 0) close(fd_);
}

base::Status UDP::Send(std::span<const uint8_t> packet, const base::AddrPort& to) {
  if (!to.addr().IsValid()) return base::Fail(kInvalidDestination);
  sockaddr_storage ss;
  base::Result<socklen_t> len = ToSockaddr(to, family_, ss);
  if (!len) return base::Fail(len.error());
  base::ReaderLock lock(mu_);
  if (fd_ < 0) return base::Fail(base::Error::FromErrno("sendto", EBADF));
  for (;;) {
    ssize_t n = sendto(fd_, packet.data(), packet.size(), kSendFlags,
                       reinterpret_cast<const sockaddr*>(&ss), *len);
    if (n >= 0) return {};
    if (errno != EINTR) return base::Fail(base::Error::FromErrno("sendto", errno));
  }
}

void UDP::ReadLoop(const Handler& handler, base::Logger* log) {
  // One receive call takes every datagram already queued, up to kBatch: under load this saves
  // a system call per datagram, and a lone datagram is handed up at once (MSG_WAITFORONE).
  constexpr size_t kBatch = 32;
  // Left uninitialised: only the bytes a datagram fills are ever touched, so the batch costs
  // resident memory in proportion to the traffic, not 2 MB up front.
  std::unique_ptr<uint8_t[]> bufs(new uint8_t[kBatch * kMaxDatagram]);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  for (;;) {
    for (size_t i = 0; i < kBatch; i++) {
      iovs[i] = iovec{bufs.get() + i * kMaxDatagram, kMaxDatagram};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    }
    int n;
    int err = 0;
    {
      // The shared hold spans the blocking receive; Close shuts the socket down first, which
      // ends the receive, and only then waits for this hold to release the descriptor.
      base::ReaderLock lock(mu_);
      if (fd_ < 0) return;
      n = recvmmsg(fd_, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n < 0) err = errno;
    }
    if (closed_.load(std::memory_order_acquire)) return;
    if (n < 0) {
      if (err == EINTR || err == EAGAIN) continue;
      if (log != nullptr) {
        log->Debug("transport: udp read error, continuing",
                   {{"error", base::Error::FromErrno("recvmmsg", err)}});
      }
      continue;
    }
    for (int i = 0; i < n; i++) {
      const uint8_t* data = bufs.get() + static_cast<size_t>(i) * kMaxDatagram;
      std::vector<uint8_t> packet(data, data + msgs[i].msg_len);
      handler(std::move(packet), FromSockaddr(reinterpret_cast<const sockaddr*>(&addrs[i]),
                                              msgs[i].msg_hdr.msg_namelen));
    }
  }
}

uint16_t UDP::LocalPort() const {
  base::ReaderLock lock(mu_);
  if (fd_ < 0) return 0;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len).port();
}

base::Status UDP::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return base::Fail("transport: udp socket already closed");
  }
  // shutdown wakes a receive blocked in ReadLoop (it returns at once from then on), so the
  // exclusive lock below is granted promptly. On an unconnected socket it reports ENOTCONN but
  // still does its work.
  {
    base::ReaderLock lock(mu_);
    shutdown(fd_, SHUT_RDWR);
  }
  base::WriterLock lock(mu_);
  int rc = close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0 && err != EINTR) return base::Fail(base::Error::FromErrno("close", err));
  return {};
}

}  // namespace veln::transport
