/*
 * Copies each accepted frame into a byte ring under mu_ and lends the queued bytes to one writer
 * in contiguous runs. Push grows size_ and only Consumed moves head_, so a lent run stays in place
 * while it is written unlocked. Without Consumed, Next starts at the same byte again.
 */
#include "transport/sendqueue.h"

#include <algorithm>
#include <cstring>

#include "transport/tlslink.h"

namespace veln::transport {

// Raised if needed so that the largest frame always fits an empty queue.
SendQueue::SendQueue(size_t capacity) : capacity_(std::max(capacity, kMaxFramePayload + 4)) {}

SendQueue::Pushed SendQueue::Push(std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  const uint8_t header[4] = {0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)};
  base::MutexLock lock(mu_);
  if (closed_) return Pushed::kClosed;
  if (n == 0 || n > kMaxFramePayload) return Pushed::kFull;
  // size_ never exceeds capacity_, so the subtraction cannot wrap.
  if (capacity_ - size_ < sizeof header + n) {
    dropped_++;
    return Pushed::kFull;
  }
  if (!ring_) ring_ = std::make_unique<uint8_t[]>(capacity_);
  auto put = [&](std::span<const uint8_t> bytes) REQUIRES(mu_) {
    const size_t at = (head_ + size_) % capacity_;
    // With 10 bytes to store and 4 left before the ring's end, 4 go there and 6 to its start.
    const size_t first = std::min(bytes.size(), capacity_ - at);
    std::memcpy(ring_.get() + at, bytes.data(), first);
    std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
  };
  put(header);
  put(payload);
  ready_.notify_one();
  return Pushed::kQueued;
}

std::span<const uint8_t> SendQueue::Next() {
  std::unique_lock lock(mu_.native());
  // The analysis cannot follow a condition variable on the native mutex; the fields are read
  // with mu_ held through `lock`.
  ready_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || size_ > 0; });
  return [this]() NO_THREAD_SAFETY_ANALYSIS -> std::span<const uint8_t> {
    // Tested before size_, so closing discards what is still queued.
    if (closed_) return {};
    return {ring_.get() + head_, std::min(size_, capacity_ - head_)};
  }();
}

void SendQueue::Consumed(size_t n) {
  base::MutexLock lock(mu_);
  n = std::min(n, size_);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
}

void SendQueue::Close() {
  base::MutexLock lock(mu_);
  // ring_ is kept: the writer may still be reading a run it got earlier.
  closed_ = true;
  ready_.notify_all();
}

uint64_t SendQueue::dropped() const {
  base::MutexLock lock(mu_);
  return dropped_;
}

size_t SendQueue::queued() const {
  base::MutexLock lock(mu_);
  return size_;
}

}  // namespace veln::transport
