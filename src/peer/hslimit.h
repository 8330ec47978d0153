// Token buckets for handshake messages, one per source and one over all sources.
//
// mac1 stops senders without the network key, but a captured initiation keeps a valid mac1
// forever and every holder of the network key can mint new ones. Each handshake message that
// gets past mac1 costs Diffie-Hellman work (two X25519 operations and two AEAD opens to read an
// initiation), so the receive path asks Allow before any of it: a source may send `per_source`
// messages a second after a burst of `burst`, and all sources together `overall` a second after
// a burst of `overall_burst`. The work a flood can cause is then bounded by these numbers, not by
// the attacker's sending rate or number of hosts.
//
// Sources are keyed by a SourceKey (an IP address, or a stream link). The map of buckets is
// hashed with a key drawn at random when the limiter is made, so a sender cannot choose
// addresses that collide; it holds at most `max_sources` buckets. A bucket that has refilled
// completely is the same as no bucket and is removed when room is needed; when every bucket is
// busy, a new source is refused until one refills.
//
// Thread safety: Allow may be called from any thread; the limiter has its own small lock, which
// is never held while calling out. It never takes the manager's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"
#include "crypto/crypto.h"

namespace veln::peer {

// Who sent a handshake message: byte 0 is the kind (1 an IP address, 2 a stream link), the rest
// its 16-byte address (IPv4 in its mapped form) or the link's identity.
using SourceKey = std::array<uint8_t, 17>;

class HandshakeLimiter {
 public:
  struct Limits {
    int per_source = 20;      // messages per second from one source
    int burst = 5;            // taken at once by a source that was quiet
    int overall = 1000;       // messages per second from all sources together
    int overall_burst = 200;  // taken at once by all sources together
    size_t max_sources = 4096;
  };

  HandshakeLimiter() : HandshakeLimiter(Limits{}) {}
  explicit HandshakeLimiter(Limits limits);
  HandshakeLimiter(const HandshakeLimiter&) = delete;
  HandshakeLimiter& operator=(const HandshakeLimiter&) = delete;

  // True when one more handshake message from `src` may be processed at `now`; takes a token
  // from the source's bucket and from the overall one. Time that goes backwards counts as none.
  bool Allow(const SourceKey& src, base::MonoTime now) EXCLUDES(mu_);

  // Buckets held right now (for tests).
  size_t SourcesForTest() EXCLUDES(mu_);

 private:
  // A bucket holds credit measured in time: each message costs one interval (1 s / rate), and
  // credit grows with the time that passes, up to `burst` intervals.
  struct Bucket {
    base::Duration credit{};
    base::MonoTime last{};
  };
  struct KeyedHash {
    std::array<uint8_t, 32> key;
    size_t operator()(const SourceKey& k) const;
  };
  static KeyedHash randomHash();

  static bool take(Bucket& b, base::Duration cost, base::Duration cap, base::MonoTime now);
  void pruneLocked(base::MonoTime now) REQUIRES(mu_);

  const base::Duration source_cost_;
  const base::Duration source_cap_;
  const base::Duration overall_cost_;
  const base::Duration overall_cap_;
  const size_t max_sources_;

  base::Mutex mu_;
  std::unordered_map<SourceKey, Bucket, KeyedHash> sources_ GUARDED_BY(mu_);
  Bucket overall_ GUARDED_BY(mu_);
  // The earliest time another prune is worth a scan: a full map of busy buckets is not scanned
  // again for every message of a flood.
  base::MonoTime next_prune_ GUARDED_BY(mu_){};
};

}  // namespace veln::peer
