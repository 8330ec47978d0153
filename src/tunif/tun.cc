#include <algorithm>
#include <regex>

#include "tunif/iface.h"

namespace veln::tunif {

base::Status Iface::WriteBatch(PacketBatch& batch) {
  base::Status result;
  for (size_t i = 0; i < batch.size(); ++i) {
    const VirtioHeader h = batch.header(i);
    const auto packet = batch.buffer(i).subspan(kHeadroom);
    base::Status st = h.gso_type == VirtioHeader::kGSONone ? WritePacket(packet)
                                                           : writeCut(h, packet);
    if (!st && result) result = std::move(st);
  }
  batch.Clear();
  return result;
}

base::Status Iface::writeCut(const VirtioHeader& h, std::span<const uint8_t> packet) {
  // A merged packet for an interface that cannot take it whole: cut it back. Rare enough (a
  // device without merging never gets merged packets from the daemon) to allocate.
  const size_t most = packet.size() / std::max<size_t>(h.gso_size, 1) + 1;
  std::vector<std::vector<uint8_t>> segments(most);
  std::vector<size_t> sizes(most);
  base::Result<size_t> n = Segment(h, packet, segments, sizes, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  base::Status result;
  for (size_t j = 0; j < *n; ++j) {
    base::Status st = WritePacket(std::span(segments[j]).first(sizes[j]));
    if (!st && result) result = std::move(st);
  }
  return result;
}

base::Status Device::WriteMerged(std::span<uint8_t>, size_t, const VirtioHeader&) {
  return base::Fail("tunif: device takes no merged packets");
}

bool ValidName(std::string_view name) {
  static const std::regex pattern("^[A-Za-z][A-Za-z0-9._-]{0,14}$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

namespace {

// The one Iface: a device plus the batch buffers, of which the slots [next_, count_) hold
// packets read but not yet returned. bufs_, sizes_, next_ and count_ belong to the single
// reading thread and take no lock.
class device final : public Iface {
 public:
  device(std::unique_ptr<Device> dev, std::string name, int mtu)
      : dev_(std::move(dev)),
        bufs_(std::max<size_t>(dev_->BatchSize(), 1)),
        sizes_(bufs_.size()),
        name_(std::move(name)),
        mtu_(mtu) {}

  base::Status Close() override { return dev_->Close(); }

  base::Result<std::span<uint8_t>> ReadPacket() override {
    // The slots are read again only once every packet of the last read was returned, so the
    // view handed out stays valid until the next call.
    while (next_ == count_) {
      base::Result<size_t> n = dev_->Read(bufs_, sizes_, kHeadroom);
      if (!n) return std::unexpected(std::move(n.error()));
      next_ = 0;
      count_ = std::min(*n, bufs_.size());
    }
    std::vector<uint8_t>& buf = bufs_[next_];
    const size_t len = std::min(sizes_[next_], buf.size() - std::min(buf.size(), kHeadroom));
    next_++;
    if (buf.size() < kHeadroom) buf.resize(kHeadroom);  // an empty packet still has its room
    return std::span(buf).subspan(kHeadroom, len);
  }

  base::Status WritePacket(std::span<const uint8_t> packet) override {
    // The device's header goes in front of the packet: one buffer per writing thread, grown to
    // the largest packet it wrote, saves an allocation per packet.
    thread_local std::vector<uint8_t> buf;
    if (buf.size() < kHeadroom + packet.size()) buf.resize(kHeadroom + packet.size());
    std::copy(packet.begin(), packet.end(), buf.begin() + kHeadroom);
    return dev_->Write(std::span(buf).first(kHeadroom + packet.size()), kHeadroom);
  }

  base::Status WriteBatch(PacketBatch& batch) override {
    if (!dev_->AcceptsMerged()) return Iface::WriteBatch(batch);
    base::Status result;
    for (size_t i = 0; i < batch.size(); ++i) {
      const VirtioHeader h = batch.header(i);
      base::Status st =
          h.gso_type == VirtioHeader::kGSONone ? dev_->Write(batch.buffer(i), kHeadroom)
          : h.gso_type == VirtioHeader::kGSOUDP && !dev_->AcceptsMergedUDP()
              ? writeCut(h, batch.buffer(i).subspan(kHeadroom))
              : dev_->WriteMerged(batch.buffer(i), kHeadroom, h);
      if (!st && result) result = std::move(st);
    }
    batch.Clear();
    return result;
  }
  bool MergesTCP() const override { return dev_->AcceptsMerged(); }
  bool MergesUDP() const override { return dev_->AcceptsMergedUDP(); }
  size_t Queued() const override { return count_ - next_; }

  const std::string& Name() const override { return name_; }
  int MTU() const override { return mtu_; }

 private:
  std::unique_ptr<Device> dev_;
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
  size_t count_ = 0;
  const std::string name_;
  const int mtu_;
};

}  // namespace

std::unique_ptr<Iface> NewIface(std::unique_ptr<Device> dev, std::string name, int mtu) {
  return std::make_unique<device>(std::move(dev), std::move(name), mtu);
}

base::Result<std::unique_ptr<Iface>> CreateTUN(std::string_view name, int mtu) {
  base::Result<std::unique_ptr<Device>> dev = createDevice(name, mtu);
  if (!dev) return std::unexpected(std::move(dev.error()));
  base::Result<std::string> actual = (*dev)->Name();
  return NewIface(std::move(*dev), actual ? *actual : std::string(name), mtu);
}

}  // namespace veln::tunif
