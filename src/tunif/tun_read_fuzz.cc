// The Linux TUN read with the virtio-net header, fed what a host's stack could hand it: each
// record of the input is one read's worth (header and packet), delivered through a
// SOCK_SEQPACKET socket so that every read returns exactly one of them, as /dev/net/tun does.
// Each record is sent just before the device's Read, so every Read finds exactly one (the
// packets a Read takes behind the first are tested in tun_test). One device serves the whole
// run, so buffers move between reads as they do in the daemon.
// Input: records of <[2] length, big-endian> <[length] bytes>, at most 64 per input.
//
// Every read must stay within its buffers and return at most BatchSize packets, each within
// its buffer and no larger than 64 KiB; a read shorter than the header gives no packet; a packet
// whose header asks for nothing (no checksum to finish, no segmentation) comes back unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "tunif/iface.h"
#include "tunif/offload.h"

namespace {

using namespace veln::tunif;

struct Rig {
  std::unique_ptr<Device> dev;
  int feed = -1;  // the host's end: one send per read of the device
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<size_t> sizes;
};

Rig* Start() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int big = 1 << 20;
  (void)setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto dev = linuxDeviceOnFd(sv[0], /*vnet=*/true);
  if (!dev) std::abort();
  auto* r = new Rig{std::move(*dev), sv[1], {}, {}};
  r->bufs.resize((*r->dev).BatchSize());
  r->sizes.resize(r->bufs.size());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = Start();
  std::vector<std::span<const uint8_t>> records;
  for (size_t at = 0; at + 2 <= size && records.size() < 64;) {
    const size_t len = std::min<size_t>(veln::base::GetU16(data + at), size - at - 2);
    if (len > 0) records.emplace_back(data + at + 2, len);  // an empty send is no read at all
    at += 2 + len;
  }
  for (const auto& rec : records) {
    if (send(rig->feed, rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size())) {
      std::abort();
    }
    auto n = rig->dev->Read(rig->bufs, rig->sizes, kHeadroom);
    if (!n || *n > rig->bufs.size()) std::abort();
    for (size_t i = 0; i < *n; ++i) {
      if (rig->sizes[i] > 65535 || kHeadroom + rig->sizes[i] > rig->bufs[i].size()) std::abort();
    }
    if (rec.size() < VirtioHeader::kSize) {
      if (*n != 0) std::abort();
      continue;
    }
    const VirtioHeader h = VirtioHeader::Decode(rec.data());
    if (h.flags == 0 && h.gso_type == VirtioHeader::kGSONone) {
      const auto packet = rec.subspan(VirtioHeader::kSize);
      if (*n != 1 || rig->sizes[0] != packet.size() ||
          !std::equal(packet.begin(), packet.end(), rig->bufs[0].begin() + kHeadroom)) {
        std::abort();
      }
    }
  }
  return 0;
}
