// The endpoint candidate table: for every public key, a short list of UDP endpoints at which
// that node may be reachable, each with where it came from (Source) and when it was last seen,
// handed out in the order in which they should be tried.
//
// Thread safety: the table has its own mutex and every public operation holds it for its whole
// run, calling nothing outside the table while it does. The peer manager calls the table while
// holding its own lock (manager lock first, then the table's, never the reverse); the daemon's
// cache saver calls ConfirmedSnapshot from its own thread. Results are fresh copies that the
// caller owns and may keep or change without any lock.
//
// The table does not know which keys are configured peers: any key may have candidates, and
// they stay until Remove.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "identity/keys.h"

namespace veln::discovery {

// Where a candidate came from. Larger values rank higher.
enum Source : uint8_t {
  // Written in the configuration (the peer's `endpoints`).
  SourceConfigured = 0,
  // Advertised by the key's owner in a signed endpoint record or a signed punch.
  SourceAdvertised = 1,
  // Confirmed earlier: loaded from the endpoint cache, or a confirmed candidate displaced by a
  // newer confirmation.
  SourceRemembered = 2,
  // Authenticated packets arrived directly from this endpoint. At most one per key.
  SourceConfirmed = 3,
};

// Key -> endpoint, as produced by ConfirmedSnapshot and read/written by the endpoint cache.
using EndpointMap = std::map<identity::PublicKey, base::AddrPort>;

class Table {
 public:
  // Most candidates kept per key; also how many endpoints a handshake initiation is sprayed to.
  static constexpr size_t kMaxCandidates = 8;

  // An empty table reading `now` (the system's steady clock unless a test injects one) for the
  // `seen` time of every addition.
  explicit Table(base::Clock now = base::SystemClock());
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // An unproven candidate (advertised by another node, never configured here and never
  // confirmed) is tried at most kUnprovenTries times, at least kUnprovenSpacing apart, and then
  // no more until a new statement of its owner names it again, which rearms it at most once per
  // kUnprovenRearm. With 8 such candidates and initiations every 5 s this is at most 16
  // datagrams in any minute, and none once the owner falls silent: a member cannot make the
  // nodes that cannot reach it into a steady stream of initiations at addresses it chose.
  static constexpr uint8_t kUnprovenTries = 3;
  static constexpr auto kUnprovenSpacing = std::chrono::seconds(35);
  static constexpr auto kUnprovenRearm = std::chrono::minutes(5);

  // Records `ep` for `key` with source `src`. An endpoint already present keeps its place, gets
  // a fresh `seen` and has its source raised to `src` if that is higher (never lowered); an
  // unproven one named again with SourceAdvertised may be rearmed (above). A new one is
  // appended; when that makes more than 8, a candidate is evicted: the one with the oldest `seen`
  // (the one nearer the front on a tie) among the unproven ones, or when there is none, among
  // the non-confirmed ones, except for an advertised addition: what other nodes advertise never
  // pushes out a configured or a once-working (remembered) endpoint, and the new candidate itself
  // goes when no other unproven one is older. Ignored for an invalid address.
  void Add(const identity::PublicKey& key, const base::AddrPort& ep, Source src) EXCLUDES(mu_);

  // Makes `ep` the one confirmed candidate of `key` (refreshing its `seen`); a previously
  // confirmed candidate drops to SourceRemembered. Ignored for an invalid address.
  void Confirm(const identity::PublicKey& key, const base::AddrPort& ep) EXCLUDES(mu_);

  // Forgets every candidate of `key`.
  void Remove(const identity::PublicKey& key) EXCLUDES(mu_);

  // The endpoints of `key` in trial order: higher source first, then more recent `seen`, then
  // insertion order. Empty for an unknown key.
  std::vector<base::AddrPort> Candidates(const identity::PublicKey& key) const EXCLUDES(mu_);

  // The endpoints an initiation (or a probe) to `key` goes to now: Candidates' order, at most
  // `max`, leaving out unproven candidates that have used their tries or are not due again yet.
  // Each unproven candidate returned is counted as tried.
  std::vector<base::AddrPort> Targets(const identity::PublicKey& key, size_t max) EXCLUDES(mu_);

  // The confirmed endpoint of every key that has one.
  EndpointMap ConfirmedSnapshot() const EXCLUDES(mu_);

  // One candidate with its origin and when it was last seen, for diagnostics.
  struct Described {
    base::AddrPort ep;
    Source src;
    base::MonoTime seen;
  };
  // The candidates of `key` in trial order (as Candidates), each with its source and `seen`.
  std::vector<Described> Describe(const identity::PublicKey& key) const EXCLUDES(mu_);

 private:
  struct candidate {
    base::AddrPort ep;  // never the invalid address
    Source src;
    base::MonoTime seen;      // when last added or confirmed
    bool configured = false;  // added with SourceConfigured at some time
    // Unproven candidates only: tries since added or rearmed, when the next may be made, and
    // when last rearmed.
    uint8_t tries = 0;
    base::MonoTime next_try{};
    base::MonoTime rearmed{};
    bool unproven() const { return src == SourceAdvertised && !configured; }
  };

  // The key's list in trial order (a copy).
  std::vector<candidate> sortedLocked(const identity::PublicKey& key) const REQUIRES(mu_);

  void addLocked(const identity::PublicKey& key, const base::AddrPort& ep, Source src)
      REQUIRES(mu_);

  const base::Clock now_;
  mutable base::Mutex mu_;
  // Candidates per key, in insertion order; no endpoint twice, at most one SourceConfirmed,
  // at most kMaxCandidates after every addition.
  std::unordered_map<identity::PublicKey, std::vector<candidate>> entries_ GUARDED_BY(mu_);
};

}  // namespace veln::discovery
