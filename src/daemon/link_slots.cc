/*
 * Keeps a table of links by id, counts for each source and a pending total, which Admit,
 * Authenticate and Remove change together. Admit has victim choose the link to give way and frees
 * it through Remove before adding the new one. Expired only reports ids; their slots stay taken
 * until Remove is called.
 */
#include "daemon/link_slots.h"

#include <algorithm>

namespace veln::daemon {

base::IPAddr SourceKey(const base::IPAddr& addr) {
  const base::IPAddr a = addr.Unmap();
  if (!a.Is6()) return a.WithZone({});
  std::array<uint8_t, 16> b = a.As16();
  std::fill(b.begin() + 8, b.end(), uint8_t{0});
  return base::IPAddr::V6(b);
}

LinkSlots::Admission LinkSlots::Admit(const base::IPAddr& source, base::MonoTime now) {
  const base::IPAddr key = SourceKey(source);
  std::optional<Id> evict;
  auto s = sources_.find(key);
  // Checked first: swapping one pending link for another raises neither total, so the overall
  // limits need no check here.
  if (s != sources_.end() && s->second.links >= limits_.per_source) {
    evict = victim(&key);
    if (!evict) return {};
  } else if (pending_ >= limits_.pending || links() >= limits_.links) {
    evict = victim(nullptr);
    if (!evict) return {};
  }
  if (evict) Remove(*evict);
  const Id id = next_++;
  slots_.emplace(id, slot{key, now + limits_.auth_timeout, true});
  // Looked up afresh, since Remove erases a source's entry with its last link and s may no longer
  // be valid.
  perSource& counts = sources_[key];
  counts.links++;
  counts.pending++;
  pending_++;
  return Admission{id, evict};
}

bool LinkSlots::Authenticate(Id id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  // A repeated call must not lower the counts twice.
  if (it->second.pending) {
    it->second.pending = false;
    sources_[it->second.source].pending--;
    pending_--;
  }
  return true;
}

void LinkSlots::Remove(Id id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  auto s = sources_.find(it->second.source);
  if (it->second.pending) {
    s->second.pending--;
    pending_--;
  }
  if (--s->second.links == 0) sources_.erase(s);
  slots_.erase(it);
}

void LinkSlots::Expired(base::MonoTime now, std::vector<Id>& out) const {
  for (const auto& [id, s] : slots_) {
    if (s.pending && s.deadline <= now) out.push_back(id);
  }
}

std::optional<base::MonoTime> LinkSlots::NextDeadline() const {
  std::optional<base::MonoTime> next;
  for (const auto& [id, s] : slots_) {
    if (s.pending && (!next || s.deadline < *next)) next = s.deadline;
  }
  return next;
}

std::optional<LinkSlots::Id> LinkSlots::victim(const base::IPAddr* source) const {
  std::optional<Id> best;
  int crowd = 0;
  // In age order: a source's first unauthenticated link is its oldest, and only a more crowded
  // source replaces the choice.
  for (const auto& [id, s] : slots_) {
    if (!s.pending) continue;
    if (source != nullptr) {
      if (s.source == *source) return id;
      continue;
    }
    const int n = sources_.at(s.source).pending;
    // With pending links 1 from B and 2 and 3 from A, 1 is chosen first, 2 replaces it (2 > 1),
    // and 3 only ties, so 2 gives way.
    if (n > crowd) {
      crowd = n;
      best = id;
    }
  }
  return best;
}

}  // namespace veln::daemon
