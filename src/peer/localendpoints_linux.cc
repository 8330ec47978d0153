// Interface addresses on Linux, from a netlink RTM_GETADDR dump: the same list `ip addr` shows,
// in the kernel's order, each address with its prefix length.
#ifdef __linux__

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peer/localendpoints.h"

namespace veln::peer {
namespace {

// A dump reply arrives in datagrams of at most a few pages; a larger buffer never truncates.
constexpr size_t kRecvBuffer = 64 * 1024;
// A dump is answered at once; this only bounds a kernel that never answers, since the caller
// holds the manager's lock.
constexpr time_t kRecvTimeoutSeconds = 1;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

template <typename T>
T readStruct(std::span<const uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// The address of one RTM_NEWADDR message: IFA_LOCAL when present (on a point-to-point link
// IFA_ADDRESS is the far end), else IFA_ADDRESS.
void parseAddrMessage(std::span<const uint8_t> msg, std::vector<InterfaceAddr>& out) {
  if (msg.size() < NLMSG_HDRLEN + sizeof(ifaddrmsg)) return;
  const auto ifa = readStruct<ifaddrmsg>(msg, NLMSG_HDRLEN);
  if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return;
  std::span<const uint8_t> address, local;
  size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg));
  while (off + sizeof(rtattr) <= msg.size()) {
    const auto ra = readStruct<rtattr>(msg, off);
    if (ra.rta_len < sizeof(rtattr) || ra.rta_len > msg.size() - off) break;
    std::span<const uint8_t> payload = msg.subspan(off + RTA_LENGTH(0), ra.rta_len - RTA_LENGTH(0));
    if (ra.rta_type == IFA_ADDRESS) address = payload;
    if (ra.rta_type == IFA_LOCAL) local = payload;
    off += RTA_ALIGN(ra.rta_len);
  }
  std::span<const uint8_t> ip = local.empty() ? address : local;
  if (ip.empty()) return;
  out.push_back(InterfaceAddr{std::vector<uint8_t>(ip.begin(), ip.end()), ifa.ifa_prefixlen});
}

}  // namespace

base::Result<bool> parseNetlinkAddrs(std::span<const uint8_t> buf,
                                     std::vector<InterfaceAddr>& out) {
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= buf.size()) {
    const auto h = readStruct<nlmsghdr>(buf, off);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off) break;
    std::span<const uint8_t> msg = buf.subspan(off, h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (msg.size() < NLMSG_HDRLEN + sizeof(nlmsgerr)) return base::Fail("netlink: malformed error");
      const auto e = readStruct<nlmsgerr>(msg, NLMSG_HDRLEN);
      if (e.error != 0) return std::unexpected(base::Error::FromErrno("netlink: dump addresses", -e.error));
    } else if (h.nlmsg_type == RTM_NEWADDR) {
      parseAddrMessage(msg, out);
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return false;
}

base::Result<std::vector<InterfaceAddr>> interfaceAddrs() {
  Socket s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (s.fd() < 0) return std::unexpected(base::Error::FromErrno("netlink: socket", errno));
  timeval tv{kRecvTimeoutSeconds, 0};
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr h;
    ifaddrmsg m;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.m.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return std::unexpected(base::Error::FromErrno("netlink: send", errno));
  }

  std::vector<InterfaceAddr> out;
  std::vector<uint8_t> buf(kRecvBuffer);
  while (true) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("netlink: receive", errno));
    }
    if (n == 0) return base::Fail("netlink: dump ended early");
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    base::Result<bool> done = parseNetlinkAddrs(std::span(buf).first(static_cast<size_t>(n)), out);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return out;
  }
}

}  // namespace veln::peer

#endif  // __linux__
