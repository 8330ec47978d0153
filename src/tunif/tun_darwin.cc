// The macOS TUN device: a utun kernel-control socket. Each packet travels behind a 4-byte
// address-family word (network order), which sits in the last 4 bytes of the headroom.
#ifdef __APPLE__

#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/mutex.h"
#include "tunif/iface.h"

namespace veln::tunif {
namespace {

// Opens a utun socket, sets its MTU and moves single IP packets through it, translating between
// the caller's layout (packet at offset) and the kernel's (family word first). Read, Write and
// Name hold mu_ shared while they use fd_; Close and the destructor take it exclusively to release
// the descriptor and set it to -1, which later calls report as closed. A blocked reader waits in
// poll without the lock, and a pipe ends that wait when Close runs. createDevice connects the
// socket first and hands it to the device, which from then on owns it.
constexpr size_t kAFHeader = 4;

class darwinDevice final : public Device {
 public:
  darwinDevice(int fd, int wake_read, int wake_write)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}
  ~darwinDevice() override {
    {
      // After Close fd_ is already -1, so the descriptor is not closed a second time; the pipe
      // ends stay open until here because Close leaves them alone.
      base::WriterLock lock(mu_);
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
    close(wake_read_);
    close(wake_write_);
  }

  size_t BatchSize() const override { return 1; }

  base::Result<size_t> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override EXCLUDES(mu_) {
    // The family word needs 4 bytes ahead of the packet; a smaller offset would put the read start
    // before the buffer.
    if (bufs.empty() || offset < kAFHeader) return size_t{0};
    std::vector<uint8_t>& buf = bufs[0];
    if (buf.size() < kBufferSize) buf.resize(kBufferSize);
    for (;;) {
      int fd;
      {
        base::ReaderLock lock(mu_);
        if (fd_ < 0) return base::Fail(kClosed);
        fd = fd_;
        // Starting 4 bytes before offset puts the word in the headroom and the packet exactly at
        // offset: a read of 64 bytes gives sizes[0] = 60.
        ssize_t n = read(fd_, buf.data() + offset - kAFHeader, buf.size() - offset + kAFHeader);
        if (n >= static_cast<ssize_t>(kAFHeader)) {
          sizes[0] = static_cast<size_t>(n) - kAFHeader;
          return size_t{1};
        }
        if (n >= 0) return size_t{0};  // a runt without a packet
        if (errno != EAGAIN && errno != EINTR) {
          return base::Fail(base::Error::FromErrno("read utun", errno));
        }
      }
      // Waits on the copy of fd with mu_ released, or Close could not get the writer lock. The
      // wake byte is never read back, so once Close has written it each poll returns at once and
      // the loop soon sees fd_ at -1.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        return base::Fail(base::Error::FromErrno("poll utun", errno));
      }
    }
  }

  base::Status Write(std::span<uint8_t> buf, size_t offset) override EXCLUDES(mu_) {
    if (offset < kAFHeader || buf.size() <= offset) return base::Fail("tunif: empty packet");
    uint32_t family;
    // The IP version is the high half of the first byte: 0x60 >> 4 is 6, which selects AF_INET6.
    switch (buf[offset] >> 4) {
      case 4:
        family = AF_INET;
        break;
      case 6:
        family = AF_INET6;
        break;
      default:
        return base::Fail("tunif: packet is neither IPv4 nor IPv6");
    }
    const uint32_t word = htonl(family);
    // Overwrites the last 4 bytes of the caller's headroom, so buf must not be shared with another
    // writer during the call.
    std::memcpy(buf.data() + offset - kAFHeader, &word, kAFHeader);
    base::ReaderLock lock(mu_);
    if (fd_ < 0) return base::Fail(kClosed);
    for (;;) {
      ssize_t n = write(fd_, buf.data() + offset - kAFHeader, buf.size() - offset + kAFHeader);
      if (n >= 0) return {};
      // Only an interrupted call is repeated; the descriptor is non-blocking, so EAGAIN goes back
      // to the caller as an error.
      if (errno != EINTR) return base::Fail(base::Error::FromErrno("write utun", errno));
    }
  }

  base::Result<std::string> Name() override EXCLUDES(mu_) {
    base::ReaderLock lock(mu_);
    if (fd_ < 0) return base::Fail(kClosed);
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    if (getsockopt(fd_, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &len) != 0) {
      return base::Fail(base::Error::FromErrno("getsockopt UTUN_OPT_IFNAME", errno));
    }
    return std::string(name, strnlen(name, sizeof name));
  }

  base::Status Close() override EXCLUDES(mu_) {
    // The exchange lets one caller through, so fd_ is closed once even when two threads call Close
    // together.
    if (closed_.exchange(true)) return base::Fail(kClosed);
    const uint8_t one = 1;
    (void)!write(wake_write_, &one, 1);
    base::WriterLock lock(mu_);
    int rc = close(fd_);
    int err = errno;
    fd_ = -1;
    if (rc != 0 && err != EINTR) return base::Fail(base::Error::FromErrno("close utun", err));
    return {};
  }

 private:
  base::SharedMutex mu_;
  int fd_ GUARDED_BY(mu_);
  const int wake_read_;
  const int wake_write_;
  std::atomic<bool> closed_{false};
};

base::Status setMTU(const std::string& name, int mtu) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return base::Fail(base::Error::FromErrno("socket", errno));
  ifreq ifr{};
  // Copies at most IFNAMSIZ - 1 bytes into the zeroed struct, which keeps the name terminated.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_mtu = mtu;
  int rc = ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  close(s);
  if (rc != 0) {
    return base::Fail(base::Error::FromErrno(base::StrCat("set mtu ", mtu, " on ", name), err));
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Device>> createDevice(std::string_view name, int mtu) {
  // "utun" asks for the next free unit (sc_unit 0); "utun<N>" for unit N (sc_unit N + 1).
  uint32_t unit = 0;
  if (name.substr(0, 4) != "utun") return base::Fail("Interface name must be utun[0-9]*");
  if (name.size() > 4) {
    std::string_view digits = name.substr(4);
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Refuses trailing characters, values beyond 32 bits and the top two values, so n + 1 cannot
    // wrap to 0 and ask for a free unit: "utun5" gives unit 6, "utun5x" fails.
    if (ec != std::errc() || p != digits.data() + digits.size() || n >= UINT32_MAX - 1) {
      return base::Fail("Interface name must be utun[0-9]*");
    }
    unit = n + 1;
  }
  int fd = socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return base::Fail(base::Error::FromErrno("socket SYSPROTO_CONTROL", errno));
  // Closes the socket on failures before the device owns it. Callers pass errno as an argument, so
  // it is saved before close can change it.
  auto fail = [&](std::string_view what, int err) {
    close(fd);
    return base::Fail(base::Error::FromErrno(what, err));
  };
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  if (ioctl(fd, CTLIOCGINFO, &info) != 0) return fail("ioctl CTLIOCGINFO", errno);
  sockaddr_ctl sc{};
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = unit;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof sc) != 0) {
    return fail(base::StrCat("create utun ", name), errno);
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl", errno);
  int wake[2];
  if (pipe(wake) != 0) return fail("pipe", errno);
  fcntl(wake[0], F_SETFD, FD_CLOEXEC);
  fcntl(wake[1], F_SETFD, FD_CLOEXEC);
  auto dev = std::unique_ptr<Device>(new darwinDevice(fd, wake[0], wake[1]));
  // With plain "utun" the kernel picks the number, so the MTU must be set on the name it reports;
  // if setMTU fails, dev's destructor closes the socket and both pipe ends.
  base::Result<std::string> actual = dev->Name();
  if (base::Status st = setMTU(actual ? *actual : std::string(name), mtu); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return dev;
}

}  // namespace veln::tunif

#endif  // __APPLE__
