// Address changes on Linux: a netlink socket subscribed to the kernel's IPv4 and IPv6
// interface-address groups, read by one thread that also waits on an eventfd for its stop.
#ifdef __linux__

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "peer/addrwatch.h"

namespace veln::peer {
namespace {

class LinuxAddressWatcher final : public AddressWatcher {
 public:
  LinuxAddressWatcher(int sock, int stop, std::function<void()> changed)
      : sock_(sock), stop_(stop), changed_(std::move(changed)), thread_([this] { loop(); }) {}

  ~LinuxAddressWatcher() override {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(sock_);
    ::close(stop_);
  }

 private:
  // Reads whatever notifications wait; true when any was an address message. An overrun
  // (ENOBUFS: more changes than the socket holds) counts as a change too.
  bool drain() {
    bool any = false;
    std::array<uint8_t, 8192> buf;
    while (true) {
      ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          any = true;
          continue;
        }
        return any;  // EAGAIN: drained
      }
      if (n == 0) return any;
      size_t off = 0;
      const size_t len = static_cast<size_t>(n);
      while (off + sizeof(nlmsghdr) <= len) {
        nlmsghdr h;
        std::memcpy(&h, buf.data() + off, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) break;
        if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) any = true;
        off += NLMSG_ALIGN(h.nlmsg_len);
      }
    }
  }

  void loop() {
    bool pending = false;
    while (true) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {sock_, POLLIN, 0}};
      // While a change waits to settle, a quiet settle time ends the wait.
      const int timeout = pending ? static_cast<int>(kSettle.count()) : -1;
      int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (r == 0) {
        pending = false;
        changed_();
        continue;
      }
      if (fds[1].revents & (POLLERR | POLLNVAL)) return;
      if (drain()) pending = true;
    }
  }

  int sock_;
  int stop_;
  std::function<void()> changed_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<AddressWatcher>> AddressWatcher::Start(std::function<void()> changed) {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (sock < 0) return std::unexpected(base::Error::FromErrno("netlink: socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    base::Error e = base::Error::FromErrno("netlink: bind", errno);
    ::close(sock);
    return std::unexpected(std::move(e));
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    base::Error e = base::Error::FromErrno("eventfd", errno);
    ::close(sock);
    return std::unexpected(std::move(e));
  }
  return std::unique_ptr<AddressWatcher>(new LinuxAddressWatcher(sock, stop, std::move(changed)));
}

}  // namespace veln::peer

#endif  // __linux__
