/*
 * Allow holds mu_ throughout: it finds or creates the source's bucket, then calls take on that
 * bucket and on the shared one, in that order. Credit is stored as time, so take refills a bucket
 * from the clock value it is given and no timer is needed.
 */
#include "peer/hslimit.h"

#include <algorithm>
#include <cstring>

namespace veln::peer {
namespace {

// A rate of 20 gives 50 ms; zero or a negative rate counts as one per second, which also keeps the
// division defined.
base::Duration interval(int per_second) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) /
         std::max(per_second, 1);
}

}  // namespace

size_t HandshakeLimiter::KeyedHash::operator()(const SourceKey& k) const {
  crypto::Digest d = crypto::KeyedBlake2s256(key, k);
  size_t v;
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}

HandshakeLimiter::HandshakeLimiter(Limits limits)
    : source_cost_(interval(limits.per_source)),
      source_cap_(interval(limits.per_source) * std::max(limits.burst, 1)),
      overall_cost_(interval(limits.overall)),
      overall_cap_(interval(limits.overall) * std::max(limits.overall_burst, 1)),
      max_sources_(std::max<size_t>(limits.max_sources, 1)),
      sources_(/*bucket_count=*/16, randomHash()) {
  base::MutexLock lock(mu_);
  overall_.credit = overall_cap_;
}

HandshakeLimiter::KeyedHash HandshakeLimiter::randomHash() {
  KeyedHash h;
  // Without a random key the table still works; it is only predictable. RandomBytes fails only
  // when the system's random source is broken, which the handshakes would notice first.
  (void)crypto::RandomBytes(h.key);
  return h;
}

bool HandshakeLimiter::take(Bucket& b, base::Duration cost, base::Duration cap,
                            base::MonoTime now) {
  // The stored time never moves back: after 10 s, 5 s, 10 s the last call adds nothing, so no
  // stretch is credited twice.
  if (now > b.last) {
    b.credit = std::min(cap, b.credit + (now - b.last));
    b.last = now;
  }
  if (b.credit < cost) return false;
  b.credit -= cost;
  return true;
}

void HandshakeLimiter::pruneLocked(base::MonoTime now) {
  if (now < next_prune_) return;
  next_prune_ = now + source_cap_;
  std::erase_if(sources_, [&](const auto& entry) {
    const Bucket& b = entry.second;
    return now >= b.last && b.credit + (now - b.last) >= source_cap_;
  });
}

bool HandshakeLimiter::Allow(const SourceKey& src, base::MonoTime now) {
  base::MutexLock lock(mu_);
  auto it = sources_.find(src);
  if (it == sources_.end()) {
    if (sources_.size() >= max_sources_) pruneLocked(now);
    if (sources_.size() >= max_sources_) return false;
    it = sources_.emplace(src, Bucket{source_cap_, now}).first;
  }
  // A source without credit stops here and leaves the overall bucket untouched. A token taken here
  // stays spent when the overall bucket then refuses.
  if (!take(it->second, source_cost_, source_cap_, now)) return false;
  return take(overall_, overall_cost_, overall_cap_, now);
}

size_t HandshakeLimiter::SourcesForTest() {
  base::MutexLock lock(mu_);
  return sources_.size();
}

}  // namespace veln::peer
