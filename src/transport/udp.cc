#include "transport/udp.h"

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <netinet/udp.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "transport/sockaddr.h"

#ifdef __linux__
// Older C libraries lack the names; the kernel's values are fixed.
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#endif

namespace veln::transport {
namespace {

// Fast tunnels lose datagrams in bursts when the kernel's default socket buffers (a few hundred
// kilobytes) fill while the reader is busy; 7 MiB absorbs several milliseconds at gigabit rates.
constexpr int kSocketBufferBytes = 7 << 20;

// The largest datagram the socket can carry; one buffer of this size is reused for every read.
constexpr size_t kMaxDatagram = 65535;

// Hands the whole pages within [p, p + n) back to the system; their contents are not kept.
void releaseSlots(uint8_t* p, size_t n) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// Limits of one GSO message: older kernels refuse more than 64 segments, and the whole
// message must fit one IP packet's length field (65507 payload bytes over IPv4); 65000 keeps a
// margin and still takes 46 datagrams of 1413 bytes, a full TSO burst of the tunnel.
constexpr size_t kMaxGSOSegments = 64;
constexpr size_t kMaxGSOBytes = 65000;

// Messages handed to one sendmmsg call (bounded so the arrays stay on the stack).
constexpr size_t kSendMessages = 64;

// Room for one control message carrying an int (UDP_GRO) or a uint16_t (UDP_SEGMENT), aligned
// as the kernel expects.
union Control {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(int))];
};

#ifdef __linux__
// The system call names in errors, as the caller sees them.
constexpr char kSendCall[] = "sendmmsg";
constexpr char kReceiveCall[] = "recvmmsg";

// Sends msgs[0..n) in one call: the number sent, or -1 with errno when the first one failed.
int sendMessages(int fd, mmsghdr* msgs, size_t n) {
  return sendmmsg(fd, msgs, static_cast<unsigned>(n), kSendFlags);
}

// Receives every queued datagram up to n, waiting only for the first.
int receiveMessages(int fd, mmsghdr* msgs, size_t n) {
  return recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
}
#else
// Without the batched calls: one system call per datagram.
struct mmsghdr {
  msghdr msg_hdr;
  unsigned msg_len;
};
constexpr char kSendCall[] = "sendmsg";
constexpr char kReceiveCall[] = "recvmsg";

int sendMessages(int fd, mmsghdr* msgs, size_t n) {
  for (size_t i = 0; i < n; i++) {
    ssize_t sent = sendmsg(fd, &msgs[i].msg_hdr, kSendFlags);
    if (sent < 0) return i == 0 ? -1 : static_cast<int>(i);
    msgs[i].msg_len = static_cast<unsigned>(sent);
  }
  return static_cast<int>(n);
}

int receiveMessages(int fd, mmsghdr* msgs, size_t /*n*/) {
  ssize_t got = recvmsg(fd, &msgs[0].msg_hdr, 0);
  if (got < 0) return -1;
  msgs[0].msg_len = static_cast<unsigned>(got);
  return 1;
}
#endif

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

// Whether the kernel knows UDP GSO. Asking is the only safe test: a kernel without it ignores
// the UDP_SEGMENT control message and would send a whole run as one oversized datagram.
bool gsoSupported([[maybe_unused]] int fd) {
#ifdef __linux__
  int segment = 0;
  socklen_t len = sizeof segment;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
#else
  return false;
#endif
}

// Lets the kernel hand up several datagrams of one sender as one message. Without it (older
// kernels, other systems) datagrams simply come one by one.
void enableGRO([[maybe_unused]] int fd) {
#ifdef __linux__
  const int on = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
#endif
}

// The errors with which a kernel refuses GSO on a socket: EIO when the egress device cannot
// compute checksums, EINVAL from older kernels (also for a segment larger than the route's MTU),
// ENOPROTOOPT or EOPNOTSUPP where the feature is missing.
bool gsoRefused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// Newer kernels refuse only the one message whose segments exceed the route's MTU, with
// EMSGSIZE; sent one by one, such datagrams still leave (fragmented), as with Send.
bool gsoMessageTooLarge(int err) { return err == EMSGSIZE; }

// Attaches a UDP_SEGMENT control message: the kernel cuts the message into datagrams of
// `segment` bytes (the last one may be shorter).
void setSegment([[maybe_unused]] msghdr& hdr, [[maybe_unused]] Control& control,
                [[maybe_unused]] size_t segment) {
#ifdef __linux__
  hdr.msg_control = control.bytes;
  hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
  cmsghdr* cm = CMSG_FIRSTHDR(&hdr);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
#endif
}

// The datagram size of a message the kernel coalesced (UDP_GRO), or 0 for a single datagram.
size_t groSegment([[maybe_unused]] msghdr& hdr) {
#ifdef __linux__
  for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr; cm = CMSG_NXTHDR(&hdr, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
        cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int segment;
      std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
      return segment > 0 ? static_cast<size_t>(segment) : 0;
    }
  }
#endif
  return 0;
}

// The first failure of a batch in batch order, whatever order they are found in.
class FirstFailure {
 public:
  void Note(size_t entry, base::Error error) {
    if (entry < entry_) {
      entry_ = entry;
      error_ = std::move(error);
    }
  }
  base::Status Result() {
    if (!error_) return {};
    return base::Fail(std::move(*error_));
  }

 private:
  size_t entry_ = std::numeric_limits<size_t>::max();
  std::optional<base::Error> error_;
};

}  // namespace

void UDP::Batch::Add(std::span<const uint8_t> datagram, const base::AddrPort& to) {
  std::span<uint8_t> out = Append(datagram.size(), to);
  if (!datagram.empty()) std::memcpy(out.data(), datagram.data(), datagram.size());
}

std::span<uint8_t> UDP::Batch::Append(size_t len, const base::AddrPort& to) {
  // Grown by doubling, and never shrunk: a batch reused for every burst stops allocating (and
  // zeroing) once it held the largest burst.
  if (used_ + len > bytes_.size()) bytes_.resize(std::max(used_ + len, 2 * bytes_.size()));
  entries_.push_back(Entry{used_, len, to});
  used_ += len;
  return std::span(bytes_).subspan(used_ - len, len);
}

void UDP::Batch::DropLast() {
  if (entries_.empty()) return;
  used_ = entries_.back().offset;
  entries_.pop_back();
}

void UDP::Batch::Clear() {
  used_ = 0;
  entries_.clear();
}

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
  enableGRO(fd);
  return std::unique_ptr<UDP>(new UDP(fd, family, gsoSupported(fd)));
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

base::Status UDP::SendBatch(Batch& batch) {
  const std::vector<Batch::Entry>& entries = batch.entries_;
  FirstFailure failure;
  // One chunk of messages at a time; message m carries entries [first[m], first[m] + count[m]).
  std::array<mmsghdr, kSendMessages> msgs;
  std::array<iovec, kSendMessages> iovs;
  std::array<sockaddr_storage, kSendMessages> addrs;
  std::array<Control, kSendMessages> controls;
  std::array<size_t, kSendMessages> first;
  std::array<size_t, kSendMessages> count;
  {
    base::ReaderLock lock(mu_);
    if (fd_ < 0 && !entries.empty()) failure.Note(0, base::Error::FromErrno(kSendCall, EBADF));
    size_t next = fd_ < 0 ? entries.size() : 0;
    size_t single_until = 0;  // entries before this index leave one per message
    while (next < entries.size()) {
      const bool gso = gso_.load(std::memory_order_relaxed);
      size_t m = 0;
      while (m < kSendMessages && next < entries.size()) {
        const Batch::Entry& e = entries[next];
        if (!e.to.addr().IsValid()) {
          failure.Note(next++, base::Error(kInvalidDestination));
          continue;
        }
        base::Result<socklen_t> len = ToSockaddr(e.to, family_, addrs[m]);
        if (!len) {
          failure.Note(next++, std::move(len.error()));
          continue;
        }
        // The run: datagrams to the same destination of e's length, ended by a shorter one. An
        // empty datagram never joins, as the kernel would make no segment of it.
        size_t n = 1;
        size_t bytes = e.len;
        if (gso && next >= single_until && e.len > 0) {
          for (size_t j = next + 1; j < entries.size() && n < kMaxGSOSegments; j++) {
            const Batch::Entry& f = entries[j];
            if (f.len == 0 || f.len > e.len || bytes + f.len > kMaxGSOBytes || !(f.to == e.to)) {
              break;
            }
            n++;
            bytes += f.len;
            if (f.len < e.len) break;
          }
        }
        // A run is contiguous in the arena, so one iovec covers it.
        iovs[m] = iovec{batch.bytes_.data() + e.offset, bytes};
        msgs[m] = mmsghdr{};
        msgs[m].msg_hdr.msg_name = &addrs[m];
        msgs[m].msg_hdr.msg_namelen = *len;
        msgs[m].msg_hdr.msg_iov = &iovs[m];
        msgs[m].msg_hdr.msg_iovlen = 1;
        if (n > 1) setSegment(msgs[m].msg_hdr, controls[m], e.len);
        first[m] = next;
        count[m] = n;
        next += n;
        m++;
      }
      for (size_t k = 0; k < m;) {
        int sent = sendMessages(fd_, &msgs[k], m - k);
        if (sent > 0) {
          k += static_cast<size_t>(sent);
          continue;
        }
        const int err = sent < 0 ? errno : EIO;
        if (err == EINTR) continue;
        if (count[k] > 1 && (gsoRefused(err) || gsoMessageTooLarge(err))) {
          // The run is sent again, each datagram on its own; the refused kind for good.
          if (gsoRefused(err)) gso_.store(false, std::memory_order_relaxed);
          next = first[k];
          single_until = first[k] + count[k];
          break;
        }
        failure.Note(first[k], base::Error::FromErrno(kSendCall, err));
        k++;
      }
    }
  }
  batch.Clear();
  return failure.Result();
}

void UDP::ReadLoop(const Handler& handler, base::Logger* log,
                   const std::function<void()>& drained) {
  // One receive call takes every datagram already queued, up to kBatch: under load this saves
  // a system call per datagram, and a lone datagram is handed up at once (MSG_WAITFORONE).
  // Coalesced datagrams fill a slot with up to 64 KB, so 16 slots still take a megabyte of a
  // backlog per call, and a backlog never makes the batch hold more than that.
  constexpr size_t kBatch = 16;
  // Left uninitialised: only the bytes a datagram fills are ever touched, so the batch costs
  // resident memory in proportion to the traffic, not 1 MB up front.
  std::unique_ptr<uint8_t[]> bufs(new uint8_t[kBatch * kMaxDatagram]);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  std::array<Control, kBatch> controls{};
  // Slots up to `touched` may be resident. Once traffic falls off (a receive takes fewer
  // datagrams than the most since the last release, at most once a second) or stops (a second
  // without any), all slots but the first are handed back to the system: a burst of coalesced
  // datagrams fills every slot, and the 1 MB would otherwise stay resident for the daemon's life.
  size_t touched = 1;
  auto released = std::chrono::steady_clock::now();
  {
    base::ReaderLock lock(mu_);
    if (fd_ < 0) return;
    const timeval idle{.tv_sec = 1, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  }
  for (;;) {
    for (size_t i = 0; i < kBatch; i++) {
      iovs[i] = iovec{bufs.get() + i * kMaxDatagram, kMaxDatagram};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int n;
    int err = 0;
    {
      // The shared hold spans the blocking receive; Close shuts the socket down first, which
      // ends the receive, and only then waits for this hold to release the descriptor.
      base::ReaderLock lock(mu_);
      if (fd_ < 0) return;
      n = receiveMessages(fd_, msgs.data(), kBatch);
      if (n < 0) err = errno;
    }
    if (closed_.load(std::memory_order_acquire)) return;
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (touched > 1) {
          releaseSlots(bufs.get() + kMaxDatagram, (touched - 1) * kMaxDatagram);
          touched = 1;
          released = std::chrono::steady_clock::now();
        }
        continue;
      }
      if (err == EINTR) continue;
      if (log != nullptr) {
        log->Debug("transport: udp read error, continuing",
                   {{"error", base::Error::FromErrno(kReceiveCall, err)}});
      }
      continue;
    }
    for (int i = 0; i < n; i++) {
      const uint8_t* data = bufs.get() + static_cast<size_t>(i) * kMaxDatagram;
      const size_t len = msgs[i].msg_len;
      const base::AddrPort from =
          FromSockaddr(reinterpret_cast<const sockaddr*>(&addrs[i]), msgs[i].msg_hdr.msg_namelen);
      // A coalesced message holds datagrams of `segment` bytes, the last one possibly shorter.
      size_t segment = groSegment(msgs[i].msg_hdr);
      if (segment == 0 || segment > len) segment = len;
      size_t off = 0;
      do {
        const size_t take = std::min(segment, len - off);
        handler(std::span<const uint8_t>(data + off, take), from);
        off += take;
      } while (off < len);
    }
    if (drained) drained();
    if (static_cast<size_t>(n) > touched) {
      touched = static_cast<size_t>(n);
    } else if (touched > 1 && static_cast<size_t>(n) < touched) {
      const auto now = std::chrono::steady_clock::now();
      if (now - released >= std::chrono::seconds(1)) {
        releaseSlots(bufs.get() + kMaxDatagram, (touched - 1) * kMaxDatagram);
        touched = 1;
        released = now;
      }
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
