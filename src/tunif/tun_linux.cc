// The Linux TUN device: /dev/net/tun in IFF_TUN mode without the packet-information header, so
// every read and write is one bare IP packet. Batch size 1; the headroom is unused.
#ifdef __linux__

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "tunif/iface.h"

namespace veln::tunif {
namespace {

class linuxDevice final : public Device {
 public:
  linuxDevice(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~linuxDevice() override {
    {
      base::WriterLock lock(mu_);
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
    close(wake_);
  }

  size_t BatchSize() const override { return 1; }

  base::Result<size_t> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override EXCLUDES(mu_) {
    if (bufs.empty()) return size_t{0};
    std::vector<uint8_t>& buf = bufs[0];
    for (;;) {
      int fd;
      {
        base::ReaderLock lock(mu_);
        if (fd_ < 0) return base::Fail(kClosed);
        fd = fd_;
        ssize_t n = read(fd_, buf.data() + offset, buf.size() - offset);
        if (n >= 0) {
          sizes[0] = static_cast<size_t>(n);
          return size_t{1};
        }
        if (errno != EAGAIN && errno != EINTR)
          return base::Fail(base::Error::FromErrno("read tun", errno));
      }
      // Wait outside the lock so Close can take it. Should Close release the descriptor and
      // the number be reused meanwhile, the wake event (which stays set) still ends the wait,
      // and the check above reports the close.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        return base::Fail(base::Error::FromErrno("poll tun", errno));
      }
    }
  }

  base::Status Write(std::span<uint8_t> buf, size_t offset) override EXCLUDES(mu_) {
    base::ReaderLock lock(mu_);
    if (fd_ < 0) return base::Fail(kClosed);
    for (;;) {
      ssize_t n = write(fd_, buf.data() + offset, buf.size() - offset);
      if (n >= 0) return {};
      if (errno != EINTR) return base::Fail(base::Error::FromErrno("write tun", errno));
    }
  }

  base::Result<std::string> Name() override EXCLUDES(mu_) {
    base::ReaderLock lock(mu_);
    if (fd_ < 0) return base::Fail(kClosed);
    ifreq ifr{};
    if (ioctl(fd_, TUNGETIFF, &ifr) != 0) {
      return base::Fail(base::Error::FromErrno("ioctl TUNGETIFF", errno));
    }
    return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  }

  base::Status Close() override EXCLUDES(mu_) {
    if (closed_.exchange(true)) return base::Fail(kClosed);
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);  // wakes the reader; stays set
    base::WriterLock lock(mu_);
    int rc = close(fd_);
    int err = errno;
    fd_ = -1;
    if (rc != 0 && err != EINTR) return base::Fail(base::Error::FromErrno("close tun", err));
    return {};
  }

 private:
  base::SharedMutex mu_;  // shared for each read/write call, exclusive to release fd_
  int fd_ GUARDED_BY(mu_);
  const int wake_;  // eventfd, written once by Close
  std::atomic<bool> closed_{false};
};

base::Status setMTU(const std::string& name, int mtu) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::Error::FromErrno("socket", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_mtu = mtu;
  int rc = ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  close(s);
  if (rc != 0)
    return base::Fail(base::Error::FromErrno(base::StrCat("set mtu ", mtu, " on ", name), err));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Device>> createDevice(std::string_view name, int mtu) {
  // The name reaches the kernel as a fixed-size field and, later, the arguments of ip(8):
  // anything outside the pattern is refused here rather than truncated or misread.
  if (!ValidName(name)) {
    return base::Fail(base::StrCat("tunif: invalid interface name ", base::Quote(name)));
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(base::StrCat("create tun ", name), err));
  }
  const std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (base::Status st = setMTU(actual, mtu); !st) {
    close(fd);
    return std::unexpected(std::move(st.error()));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno("eventfd", err));
  }
  return std::unique_ptr<Device>(new linuxDevice(fd, wake));
}

}  // namespace veln::tunif

#endif  // __linux__
