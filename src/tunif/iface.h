// The node's TUN interface: one bare IP packet per read or write.
//
// An Iface sits on a platform TUN device (Device) that moves packets in batches, each packet 16
// bytes into its buffer so the device can put a per-packet header of its own in front (on macOS
// the 4-byte address-family word of utun, on Linux the virtio-net header). Callers never see that
// headroom. A device with segmentation offload hands over a large TCP packet of the host as the
// segments it stands for, and takes merged segments back (WriteBatch).
//
// Threads: ReadPacket and Queued must be called from one thread at a time (the daemon's TUN read
// task); WritePacket and WriteBatch may be called from any thread, also concurrently with
// ReadPacket and with each other; Close may be called from any thread and makes a blocked
// ReadPacket fail. The Iface must outlive every call in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunif/batch.h"

namespace veln::tunif {

// The interface name the daemon asks for when none is given. On macOS "utun" takes the next
// free unit.
#ifdef __APPLE__
inline constexpr char kDefaultName[] = "utun";
#else
inline constexpr char kDefaultName[] = "veln0";
#endif

// The MTU the daemon gives its interface: 1380 leaves room for the outer IPv6 and UDP headers
// and the data frame's overhead inside a 1500-byte path, and for the 4-byte stream-link frame
// header and TLS record overhead on the fallback path.
inline constexpr int kMTU = 1380;

// Bytes in front of every packet in a device buffer, and the size of a device buffer.
inline constexpr size_t kHeadroom = PacketBatch::kHeadroom;
inline constexpr size_t kBufferSize = 65535 + kHeadroom;

// Error of ReadPacket, WritePacket and Close once the device is closed.
inline constexpr char kClosed[] = "tunif: device closed";

// True for an acceptable interface name: a letter, then at most 14 letters, digits, '.', '_'
// or '-' (the pattern ^[A-Za-z][A-Za-z0-9._-]{0,14}$; 1 to 15 characters in all).
bool ValidName(std::string_view name);

class Iface {
 public:
  virtual ~Iface() = default;
  // Closes the device; a blocked ReadPacket then fails with kClosed, as does every later call.
  virtual base::Status Close() = 0;
  // The next IP packet from the host: a view of the interface's read buffer, valid until the
  // next ReadPacket or Close. The kHeadroom bytes in front of the packet, in the same buffer, are
  // the caller's to write (the daemon puts the payload kind in front of the packet there and
  // seals both at once); nothing is copied or allocated per packet.
  virtual base::Result<std::span<uint8_t>> ReadPacket() = 0;
  // Hands one IP packet to the host.
  virtual base::Status WritePacket(std::span<const uint8_t> packet) = 0;
  // Hands every packet of batch to the host and empties it; returns the first failure (the
  // rest are still written). A merged packet goes out whole where the device takes merged
  // packets (MergesTCP, and MergesUDP for datagrams), else cut back into its segments.
  virtual base::Status WriteBatch(PacketBatch& batch);
  // Whether WriteBatch takes merged packets whole: a PacketBatch for this interface should
  // merge exactly then.
  virtual bool MergesTCP() const { return false; }
  // Whether WriteBatch also takes merged UDP datagrams whole (a PacketBatch merges UDP then).
  virtual bool MergesUDP() const { return false; }
  // Packets already read from the device that ReadPacket returns without waiting.
  virtual size_t Queued() const { return 0; }
  // The actual interface name (for example "utun4" when "utun" was asked for).
  virtual const std::string& Name() const = 0;
  virtual int MTU() const = 0;

 protected:
  // Writes a merged packet that h describes as the packets it was merged from.
  base::Status writeCut(const VirtioHeader& h, std::span<const uint8_t> packet);
};

// The platform's TUN device as an Iface needs it.
class Device {
 public:
  virtual ~Device() = default;
  // How many packets one Read may return (the length of the buffer list Read is given).
  virtual size_t BatchSize() const = 0;
  // Reads at least one packet, blocking until one is there, into bufs[i] at `offset`, storing
  // each length in sizes[i]; returns how many slots were filled (0 is allowed: read again).
  // The buffers start empty: the device grows each to what it needs (and need not shrink it).
  virtual base::Result<size_t> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) = 0;
  // Writes the one packet that starts at `offset` in buf; the bytes before it are the device's.
  virtual base::Status Write(std::span<uint8_t> buf, size_t offset) = 0;
  // Whether the device takes merged TCP packets (WriteMerged).
  virtual bool AcceptsMerged() const { return false; }
  // Whether it takes merged UDP datagrams as well (the host cuts them back as it takes them).
  virtual bool AcceptsMergedUDP() const { return false; }
  // Writes a merged packet that h describes, as Write does; fails on a device without it.
  virtual base::Status WriteMerged(std::span<uint8_t> buf, size_t offset, const VirtioHeader& h);
  // The interface name as the system reports it.
  virtual base::Result<std::string> Name() = 0;
  // Releases the device and wakes a blocked Read.
  virtual base::Status Close() = 0;
};

// An Iface over `dev` (the platform's device, or a test's). `name` and `mtu` are reported back.
std::unique_ptr<Iface> NewIface(std::unique_ptr<Device> dev, std::string name, int mtu);

// Creates the TUN device `name` with `mtu`. On Linux the name must pass ValidName and the device
// is /dev/net/tun without packet-information header; on macOS the name is "utun" (next free unit)
// or "utun<N>". The actual name is read back from the device (the requested one when that fails).
// Errors carry the system's errno ("open /dev/net/tun: permission denied").
base::Result<std::unique_ptr<Iface>> CreateTUN(std::string_view name, int mtu);

// The platform part of CreateTUN (tun_linux.cc, tun_darwin.cc).
base::Result<std::unique_ptr<Device>> createDevice(std::string_view name, int mtu);

#ifdef __linux__
// The Linux device over a descriptor already open that yields one packet per read as
// /dev/net/tun does (the fuzz target uses a SOCK_SEQPACKET socket), with or without the
// virtio-net header in front of each packet. Takes the descriptor, which must be non-blocking.
// Error: "eventfd: <reason>" (the descriptor is then closed).
base::Result<std::unique_ptr<Device>> linuxDeviceOnFd(int fd, bool vnet, bool udp_merge = false);
#endif

}  // namespace veln::tunif
