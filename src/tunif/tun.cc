#include <algorithm>
#include <deque>
#include <regex>

#include "tunif/iface.h"

namespace veln::tunif {

bool ValidName(std::string_view name) {
  static const std::regex pattern("^[A-Za-z][A-Za-z0-9._-]{0,14}$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

namespace {

// The one Iface: a device plus the batch buffers and the queue of packets read but not yet
// returned. bufs_, sizes_ and queue_ belong to the single reading thread and take no lock.
class device final : public Iface {
 public:
  device(std::unique_ptr<Device> dev, std::string name, int mtu)
      : dev_(std::move(dev)),
        bufs_(std::max<size_t>(dev_->BatchSize(), 1), std::vector<uint8_t>(kBufferSize)),
        sizes_(bufs_.size()),
        name_(std::move(name)),
        mtu_(mtu) {}

  base::Status Close() override { return dev_->Close(); }

  base::Result<std::vector<uint8_t>> ReadPacket() override {
    while (queue_.empty()) {
      base::Result<size_t> n = dev_->Read(bufs_, sizes_, kHeadroom);
      if (!n) return std::unexpected(std::move(n.error()));
      for (size_t i = 0; i < *n && i < bufs_.size(); ++i) {
        const size_t len = std::min(sizes_[i], kBufferSize - kHeadroom);
        const auto* start = bufs_[i].data() + kHeadroom;
        queue_.emplace_back(start, start + len);
      }
    }
    std::vector<uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
  }

  base::Status WritePacket(std::span<const uint8_t> packet) override {
    std::vector<uint8_t> buf(kHeadroom + packet.size());
    std::copy(packet.begin(), packet.end(), buf.begin() + kHeadroom);
    return dev_->Write(buf, kHeadroom);
  }

  const std::string& Name() const override { return name_; }
  int MTU() const override { return mtu_; }

 private:
  std::unique_ptr<Device> dev_;
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<size_t> sizes_;
  std::deque<std::vector<uint8_t>> queue_;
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
