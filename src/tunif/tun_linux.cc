// The Linux TUN device: /dev/net/tun in IFF_TUN mode without the packet-information header but
// with the virtio-net header, so every read and write is one IP packet behind that header (kept
// in the headroom). The device asks for checksum and TCP segmentation offload: the host's TCP
// then hands over packets of up to 64 KiB, which Read cuts into segments (one read for up to
// dozens of packets), and WriteMerged takes merged segments back. Plain packets that queue up
// (a burst of small datagrams) are taken several per Read, so the caller seals and sends them
// together. Should the kernel refuse the header, the device works with bare packets, one per
// read.
#ifdef __linux__

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "tunif/iface.h"
#include "tunif/offload.h"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20  // older headers; the kernel refuses the bits it does not know
#define TUN_F_USO6 0x40
#endif

namespace veln::tunif {
namespace {

class linuxDevice final : public Device {
 public:
  linuxDevice(int fd, int wake, bool vnet, bool udp_merge)
      : fd_(fd), wake_(wake), vnet_(vnet), udp_merge_(udp_merge) {}
  ~linuxDevice() override {
    {
      base::WriterLock lock(mu_);
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
    close(wake_);
  }

  // One slot for the packet as read, and room for its segments at the smallest segment size
  // the host's TCP uses (48 bytes of payload), and for the plain packets queued behind a plain
  // one (readMore).
  size_t BatchSize() const override { return vnet_ ? kMostSegments + 1 + kMorePackets : 1; }

  base::Result<size_t> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override EXCLUDES(mu_) {
    const size_t hdr = vnet_ ? VirtioHeader::kSize : 0;
    if (bufs.empty() || offset < hdr) return size_t{0};
    // The last read's full-size buffer went behind its segments: bring it back to the front
    // rather than growing a segment's buffer to full size.
    if (big_ < bufs.size()) std::swap(bufs[0], bufs[big_]);
    big_ = 0;
    std::vector<uint8_t>& buf = bufs[0];
    if (buf.size() < kBufferSize) buf.resize(kBufferSize);
    // The last read ended on an empty queue: wait before reading again rather than spend a
    // read (a system call) on learning that once more.
    bool wait = drained_;
    drained_ = false;
    for (;; wait = true) {
      if (wait) {
        int fd;
        {
          base::ReaderLock lock(mu_);
          if (fd_ < 0) return base::Fail(kClosed);
          fd = fd_;
        }
        // Wait outside the lock so Close can take it. Should Close release the descriptor and
        // the number be reused meanwhile, the wake event (which stays set) still ends the wait,
        // and the check below reports the close.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
          return base::Fail(base::Error::FromErrno("poll tun", errno));
        }
      }
      {
        base::ReaderLock lock(mu_);
        if (fd_ < 0) return base::Fail(kClosed);
        ssize_t n = read(fd_, buf.data() + offset - hdr, buf.size() - offset + hdr);
        if (n >= static_cast<ssize_t>(hdr)) {
          sizes[0] = static_cast<size_t>(n) - hdr;
          if (!vnet_) return size_t{1};
          const size_t got = unpack(bufs, sizes, offset);
          // Behind a plain packet the slots are free for more (after a cut, the read buffer
          // sits behind the segments).
          return got == 1 && big_ == 0 ? readMore(bufs, sizes, offset) : got;
        }
        if (n >= 0) return size_t{0};  // a runt without a packet
        if (errno != EAGAIN && errno != EINTR)
          return base::Fail(base::Error::FromErrno("read tun", errno));
      }
    }
  }

  base::Status Write(std::span<uint8_t> buf, size_t offset) override EXCLUDES(mu_) {
    return writeWith(buf, offset, VirtioHeader{});
  }

  bool AcceptsMerged() const override { return vnet_; }
  bool AcceptsMergedUDP() const override { return vnet_ && udp_merge_; }

  base::Status WriteMerged(std::span<uint8_t> buf, size_t offset, const VirtioHeader& h) override
      EXCLUDES(mu_) {
    if (!vnet_) return Device::WriteMerged(buf, offset, h);
    return writeWith(buf, offset, h);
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
  // Segments of one large TCP packet at most: 48 bytes of payload each.
  static constexpr size_t kMostSegments = 1 + 65535 / 48;
  // Plain packets read behind the first one at most.
  static constexpr size_t kMorePackets = 63;

  // Takes the packets already queued behind the plain packet in bufs[0], without waiting: each
  // is read into spare_ and then copied to the next slot, or cut into the next slots when it is
  // a large TCP packet. Stops at the first read that finds nothing (or fails: the next Read
  // reports it), after kMorePackets, or when the slots left might not hold a cut. Returns the
  // number of slots filled, the first one included.
  size_t readMore(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes, size_t offset)
      REQUIRES_SHARED(mu_) {
    const size_t hdr = VirtioHeader::kSize;
    if (spare_.size() < kBufferSize) spare_.resize(kBufferSize);
    size_t filled = 1;
    for (size_t more = 0; more < kMorePackets && filled + kMostSegments <= bufs.size(); more++) {
      const ssize_t n = read(fd_, spare_.data() + offset - hdr, spare_.size() - offset + hdr);
      if (n < 0) {
        drained_ = errno == EAGAIN;
        break;
      }
      if (n < static_cast<ssize_t>(hdr)) continue;  // a runt without a packet
      const size_t len = static_cast<size_t>(n) - hdr;
      const VirtioHeader h = VirtioHeader::Decode(spare_.data() + offset - hdr);
      const auto packet = std::span(spare_).subspan(offset, len);
      if (h.gso_type != VirtioHeader::kGSONone) {
        base::Result<size_t> cut =
            Segment(h, packet, bufs.subspan(filled), sizes.subspan(filled), offset);
        if (cut) filled += *cut;
        continue;
      }
      if (!CompleteChecksum(h, packet)) continue;
      std::vector<uint8_t>& slot = bufs[filled];
      if (slot.size() < offset + len) slot.resize(offset + len);
      std::memcpy(slot.data() + offset, packet.data(), len);
      sizes[filled++] = len;
    }
    return filled;
  }

  // Turns the packet read into bufs[0] (its header just in front) into the packets it stands
  // for, in bufs[0], bufs[1], ...: a partial checksum is completed, a large TCP packet cut into
  // its segments. A packet that cannot be made sense of is dropped (0 packets): it came from the
  // host's own stack, and one bad packet must not stop the device.
  size_t unpack(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    const VirtioHeader h = VirtioHeader::Decode(bufs[0].data() + offset - VirtioHeader::kSize);
    auto packet = std::span(bufs[0]).subspan(offset, sizes[0]);
    if (h.gso_type == VirtioHeader::kGSONone) return CompleteChecksum(h, packet) ? 1 : 0;
    // The segments go to the slots after the first, which is then moved behind them.
    base::Result<size_t> n = Segment(h, packet, bufs.subspan(1), sizes.subspan(1), offset);
    if (!n) return 0;
    std::rotate(bufs.begin(), bufs.begin() + 1, bufs.begin() + 1 + static_cast<std::ptrdiff_t>(*n));
    std::rotate(sizes.begin(), sizes.begin() + 1,
                sizes.begin() + 1 + static_cast<std::ptrdiff_t>(*n));
    big_ = *n;
    return *n;
  }

  base::Status writeWith(std::span<uint8_t> buf, size_t offset, const VirtioHeader& h)
      EXCLUDES(mu_) {
    const size_t hdr = vnet_ ? VirtioHeader::kSize : 0;
    if (offset < hdr || offset > buf.size()) return base::Fail("tunif: no room for the header");
    if (vnet_) h.Encode(buf.data() + offset - hdr);
    base::ReaderLock lock(mu_);
    if (fd_ < 0) return base::Fail(kClosed);
    for (;;) {
      ssize_t n = write(fd_, buf.data() + offset - hdr, buf.size() - offset + hdr);
      if (n >= 0) return {};
      if (errno != EINTR) return base::Fail(base::Error::FromErrno("write tun", errno));
    }
  }

  base::SharedMutex mu_;  // shared for each read/write call, exclusive to release fd_
  int fd_ GUARDED_BY(mu_);
  const int wake_;   // eventfd, written once by Close
  const bool vnet_;  // packets carry the virtio-net header
  const bool udp_merge_;  // the kernel takes merged UDP datagrams (segmentation offload)
  size_t big_ = 0;   // the slot holding the read buffer after a cut (reading thread only)
  bool drained_ = false;  // the last read found the queue empty (reading thread only)
  std::vector<uint8_t> spare_;  // the read buffer of readMore (reading thread only)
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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  bool vnet = true;
  int rc = ioctl(fd, TUNSETIFF, &ifr);
  if (rc != 0 && errno == EINVAL) {  // a kernel without the header
    vnet = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ioctl(fd, TUNSETIFF, &ifr);
  }
  if (rc != 0) {
    int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(base::StrCat("create tun ", name), err));
  }
  bool udp_merge = false;
  if (vnet) {
    // Without the offloads the header still works: checksums come complete, packets one by one.
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // A kernel that knows UDP segmentation offload takes merged datagrams on write. Reads stay
    // without it: the host could hand over thousands of tiny datagrams in one packet, more
    // than a read's slots hold, so it is switched off again once known.
    udp_merge = ioctl(fd, TUNSETOFFLOAD, offloads | TUN_F_USO4 | TUN_F_USO6) == 0;
    (void)ioctl(fd, TUNSETOFFLOAD, offloads);
  }
  const std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (base::Status st = setMTU(actual, mtu); !st) {
    close(fd);
    return std::unexpected(std::move(st.error()));
  }
  return linuxDeviceOnFd(fd, vnet, udp_merge);
}

base::Result<std::unique_ptr<Device>> linuxDeviceOnFd(int fd, bool vnet, bool udp_merge) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno("eventfd", err));
  }
  return std::unique_ptr<Device>(new linuxDevice(fd, wake, vnet, udp_merge));
}

}  // namespace veln::tunif

#endif  // __linux__
