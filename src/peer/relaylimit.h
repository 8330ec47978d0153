// The relay's rate limiter: a token bucket per sender, with the total rate shared fairly among
// the senders that are active at the moment.
//
// While k senders are active (each used its bucket within the last second), each one's bucket
// fills at min(per-peer rate, total / k) bytes per second and holds at most one second's worth
// of that rate, so a busy sender cannot starve the others and the sum stays near the total. A
// new bucket starts empty: a sender's first message after a pause of more than 10 s (when its
// bucket went) is refused and starts the bucket's clock. Rates are bytes per second; with
// neither a total nor a per-peer rate every message passes.
//
// Not thread-safe: the manager uses it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/clock.h"
#include "identity/keys.h"

namespace veln::peer {

// A bucket counts as active while it was used within this time...
inline constexpr auto kRelayBucketActive = std::chrono::seconds(1);
// ...and is deleted once it was idle for longer than this.
inline constexpr auto kRelayBucketIdle = std::chrono::seconds(10);

struct fairBucket {
  double tokens = 0;  // bytes
  base::MonoTime last_refill{};
  base::MonoTime last_active{};
};

class fairLimiter {
 public:
  // total: bytes per second for all senders together; per_peer: for one sender. 0 or less
  // means no limit of that kind.
  fairLimiter(int64_t total, int64_t per_peer) : total_(total), per_peer_(per_peer) {}

  // Whether `key` may send `n` bytes at `now`; takes them from its bucket when it may.
  bool allow(size_t n, base::MonoTime now, const identity::PublicKey& key);
  // Forgets one sender's bucket.
  void remove(const identity::PublicKey& key) { buckets_.erase(key); }

  int64_t total() const { return total_; }
  int64_t perPeer() const { return per_peer_; }
  size_t buckets() const { return buckets_.size(); }
  bool hasBucket(const identity::PublicKey& key) const { return buckets_.contains(key); }

 private:
  int64_t total_;
  int64_t per_peer_;
  std::unordered_map<identity::PublicKey, fairBucket> buckets_;
};

// The limiter of the relay settings: relay_rate as the total, relay_rate_per_peer as the
// per-sender rate, which defaults to the total when 0 or less.
fairLimiter newFairLimiter(int64_t total, int64_t per_peer);

}  // namespace veln::peer
