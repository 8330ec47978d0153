// Which accepted stream links the daemon serves. Anyone who reaches the TLS port can open a
// link, and only the handshake inside it tells a member from an outsider; so a link starts
// unauthenticated, cheap and short-lived, and becomes authenticated once it has carried a
// handshake or session frame of a configured peer.
//
// The rules, for a new link from source S (its SourceKey):
//   - S holds kMaxLinksPerSource accepted links: S's oldest unauthenticated link gives way to
//     the new one; with none, the new link is refused.
//   - kMaxPendingLinks unauthenticated or kMaxAcceptedLinks links in all: the oldest
//     unauthenticated link of the source that holds the most unauthenticated links gives way;
//     with none (every link authenticated), the new link is refused.
//   - an unauthenticated link has kLinkAuthTimeout from its admission to authenticate.
// Giving way by the crowdedness of sources, not by age alone, keeps a flood from a few sources
// from pushing out a member's link that is still in its handshake: a source with fewer
// unauthenticated links than the flood's busiest is never the one to give way.
//
// No I/O, no clock, no lock: the caller passes the time and keeps the object under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/netaddr.h"

namespace veln::daemon {

// At most this many accepted stream links are served at once; dialed links do not count.
inline constexpr int kMaxAcceptedLinks = 128;
// At most this many of them are unauthenticated.
inline constexpr int kMaxPendingLinks = 32;
// At most this many of them come from one source (see SourceKey).
inline constexpr int kMaxLinksPerSource = 8;
// An accepted link must carry an authenticated frame (a handshake or session frame from a
// configured peer) within this time, or it is closed. The TLS handshake counts against it.
inline constexpr auto kLinkAuthTimeout = std::chrono::seconds(10);

// What the per-source limit counts by: an IPv4 address (IPv4-mapped IPv6 unmapped), or the /64
// an IPv6 address lies in (host bits and zone dropped), the least a site is given.
base::IPAddr SourceKey(const base::IPAddr& addr);

struct LinkLimits {
  int links = kMaxAcceptedLinks;
  int pending = kMaxPendingLinks;
  int per_source = kMaxLinksPerSource;
  base::Duration auth_timeout = kLinkAuthTimeout;
};

class LinkSlots {
 public:
  // Links are numbered in the order they were admitted.
  using Id = uint64_t;

  explicit LinkSlots(LinkLimits limits = {}) : limits_(limits) {}

  struct Admission {
    std::optional<Id> admitted;  // none: the new link is refused
    std::optional<Id> evicted;   // the unauthenticated link that gave way; the caller closes it
  };
  // A new link from `source`, unauthenticated, with its deadline counted from `now`.
  Admission Admit(const base::IPAddr& source, base::MonoTime now);
  // The link has carried an authenticated frame: no deadline any more, and it never gives way.
  // False when it is no longer admitted (it gave way meanwhile).
  bool Authenticate(Id id);
  // The link ended; its slot is free. Unknown ids are ignored.
  void Remove(Id id);

  // Appends the unauthenticated links whose deadline passed at `now`, oldest first.
  void Expired(base::MonoTime now, std::vector<Id>& out) const;
  // The earliest deadline of an unauthenticated link.
  std::optional<base::MonoTime> NextDeadline() const;

  int links() const { return static_cast<int>(slots_.size()); }
  int pending() const { return pending_; }

 private:
  struct slot {
    base::IPAddr source;  // the SourceKey
    base::MonoTime deadline;
    bool pending;
  };
  struct perSource {
    int links = 0;
    int pending = 0;
  };
  // The oldest unauthenticated link from `source`, or of the most crowded source when none.
  std::optional<Id> victim(const base::IPAddr* source) const;

  LinkLimits limits_;
  Id next_ = 1;
  std::map<Id, slot> slots_;  // ordered by age
  std::map<base::IPAddr, perSource> sources_;
  int pending_ = 0;
};

}  // namespace veln::daemon
