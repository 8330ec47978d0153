// Address changes on macOS: the interface list compared every few seconds (the routing socket's
// address messages would do it at once; the poll is enough to pick up a new network).
#ifdef __APPLE__

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peer/addrwatch.h"
#include "peer/localendpoints.h"

namespace veln::peer {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(5);

bool sameAddrs(const std::vector<InterfaceAddr>& a, const std::vector<InterfaceAddr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ip != b[i].ip || a[i].prefix != b[i].prefix) return false;
  }
  return true;
}

class PollingAddressWatcher final : public AddressWatcher {
 public:
  explicit PollingAddressWatcher(std::function<void()> changed)
      : changed_(std::move(changed)), thread_([this] { loop(); }) {}

  ~PollingAddressWatcher() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop() {
    std::vector<InterfaceAddr> last = interfaceAddrs().value_or(std::vector<InterfaceAddr>{});
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, kPollInterval, [this] { return stopping_; })) {
      lock.unlock();
      std::vector<InterfaceAddr> now = interfaceAddrs().value_or(std::vector<InterfaceAddr>{});
      if (!sameAddrs(now, last)) {
        last = std::move(now);
        changed_();
      }
      lock.lock();
    }
  }

  std::function<void()> changed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<AddressWatcher>> AddressWatcher::Start(std::function<void()> changed) {
  return std::unique_ptr<AddressWatcher>(new PollingAddressWatcher(std::move(changed)));
}

}  // namespace veln::peer

#endif  // __APPLE__
