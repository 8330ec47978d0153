/*
 * Decides per sender whether a message may pass, using token buckets refilled only when their
 * sender calls. Each rate-limited call also sweeps the buckets, dropping idle ones and counting
 * active ones. That count sets the calling sender's rate for this call.
 */
#include "peer/relaylimit.h"

#include <algorithm>

namespace veln::peer {

fairLimiter newFairLimiter(int64_t total, int64_t per_peer) {
  return fairLimiter(total, per_peer > 0 ? per_peer : total);
}

bool fairLimiter::allow(size_t n, base::MonoTime now, const identity::PublicKey& key) {
  if (total_ <= 0 && per_peer_ <= 0) return true;

  auto [it, made] = buckets_.try_emplace(key);
  fairBucket& b = it->second;
  // Otherwise the first refill would count from the clock's zero point and could fill the bucket
  // at once.
  if (made) b.last_refill = now;
  b.last_active = now;

  // The sender's own bucket was just marked active, so the walk never deletes it.
  size_t active = 0;
  for (auto i = buckets_.begin(); i != buckets_.end();) {
    const base::Duration idle = now - i->second.last_active;
    if (idle > kRelayBucketIdle) {
      i = buckets_.erase(i);
      continue;
    }
    if (idle <= kRelayBucketActive) active++;
    ++i;
  }

  double rate = per_peer_ > 0 ? static_cast<double>(per_peer_) : 0;
  if (total_ > 0) {
    const double share = static_cast<double>(total_) / static_cast<double>(std::max<size_t>(active, 1));
    if (rate <= 0 || share < rate) rate = share;
  }

  const double elapsed = std::chrono::duration<double>(now - b.last_refill).count();
  if (elapsed > 0) {
    b.tokens += elapsed * rate;
    b.last_refill = now;
  }
  // A reduced rate applies to saved tokens too: with a total of 1000, a full bucket drops to 500
  // once a second sender is active.
  if (b.tokens > rate) b.tokens = rate;
  if (b.tokens >= static_cast<double>(n)) {
    b.tokens -= static_cast<double>(n);
    return true;
  }
  return false;
}

}  // namespace veln::peer
