#include "discovery/table.h"

#include <algorithm>
#include <utility>

namespace veln::discovery {

Table::Table(base::Clock now) : now_(std::move(now)) {}

void Table::addLocked(const identity::PublicKey& key, const base::AddrPort& ep, Source src) {
  std::vector<candidate>& list = entries_[key];
  const base::MonoTime now = now_();
  for (candidate& c : list) {
    if (c.ep == ep) {
      c.seen = now;
      if (c.src < src) c.src = src;
      if (src == SourceConfigured) c.configured = true;
      // Named again by its owner's newer statement: a few more tries, but never more often
      // than kUnprovenRearm, however often the owner signs.
      if (src == SourceAdvertised && c.unproven() && c.tries >= kUnprovenTries &&
          now - c.rearmed >= kUnprovenRearm) {
        c.tries = 0;
        c.rearmed = now;
      }
      return;
    }
  }
  candidate added{ep, src, now};
  added.configured = src == SourceConfigured;
  added.rearmed = now;
  list.push_back(added);
  if (list.size() <= kMaxCandidates) return;
  // Evict the stalest candidate that is not confirmed (the confirmed one is the live path). What
  // another node advertises only displaces what others advertised: a member stating many
  // endpoints (or a node whose observed endpoints a member filled) cannot push out the endpoints
  // this node was configured with or has reached before.
  // Any addition displaces an unproven candidate before a configured or remembered one.
  auto oldest = [&list](bool unproven_only) {
    auto victim = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->src == SourceConfirmed || (unproven_only && !it->unproven())) continue;
      if (victim == list.end() || it->seen < victim->seen) victim = it;
    }
    return victim;
  };
  auto victim = oldest(/*unproven_only=*/true);
  if (victim == list.end() && src != SourceAdvertised) victim = oldest(/*unproven_only=*/false);
  if (victim != list.end()) list.erase(victim);
}

void Table::Add(const identity::PublicKey& key, const base::AddrPort& ep, Source src) {
  if (!ep.IsValid()) return;
  base::MutexLock lock(mu_);
  addLocked(key, ep, src);
}

void Table::Confirm(const identity::PublicKey& key, const base::AddrPort& ep) {
  if (!ep.IsValid()) return;
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // This also demotes `ep` itself if it was confirmed; addLocked then raises it again under the
    // same lock, so no reader sees the gap.
    for (candidate& c : it->second) {
      if (c.src == SourceConfirmed) c.src = SourceRemembered;
    }
  }
  addLocked(key, ep, SourceConfirmed);
}

void Table::Remove(const identity::PublicKey& key) {
  base::MutexLock lock(mu_);
  entries_.erase(key);
}

std::vector<base::AddrPort> Table::Candidates(const identity::PublicKey& key) const {
  std::vector<candidate> list;
  {
    base::MutexLock lock(mu_);
    list = sortedLocked(key);
  }
  std::vector<base::AddrPort> out;
  out.reserve(list.size());
  for (const candidate& c : list) out.push_back(c.ep);
  return out;
}

std::vector<base::AddrPort> Table::Targets(const identity::PublicKey& key, size_t max) {
  base::MutexLock lock(mu_);
  std::vector<base::AddrPort> out;
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  const base::MonoTime now = now_();
  for (const candidate& sorted : sortedLocked(key)) {
    if (out.size() == max) break;
    if (sorted.unproven()) {
      auto c = std::find_if(it->second.begin(), it->second.end(),
                            [&sorted](const candidate& x) { return x.ep == sorted.ep; });
      if (c->tries >= kUnprovenTries || now < c->next_try) continue;
      c->tries++;
      c->next_try = now + kUnprovenSpacing;
    }
    out.push_back(sorted.ep);
  }
  return out;
}

std::vector<Table::candidate> Table::sortedLocked(const identity::PublicKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  std::vector<candidate> list = it->second;
  // A stable insertion sort: the list holds at most a handful of entries, and std::stable_sort
  // trips a deprecation in clang with this standard library.
  auto before = [](const candidate& a, const candidate& b) {
    if (a.src != b.src) return a.src > b.src;
    return a.seen > b.seen;
  };
  for (size_t i = 1; i < list.size(); i++) {
    for (size_t j = i; j > 0 && before(list[j], list[j - 1]); j--) std::swap(list[j], list[j - 1]);
  }
  return list;
}

EndpointMap Table::ConfirmedSnapshot() const {
  base::MutexLock lock(mu_);
  EndpointMap out;
  for (const auto& [key, list] : entries_) {
    // Points into the stored list, which is valid only while the lock is held.
    const candidate* best = nullptr;
    for (const candidate& c : list) {
      if (c.src != SourceConfirmed) continue;
      if (best == nullptr || c.seen > best->seen) best = &c;
    }
    if (best != nullptr) out.emplace(key, best->ep);
  }
  return out;
}

std::vector<Table::Described> Table::Describe(const identity::PublicKey& key) const {
  std::vector<base::AddrPort> order = Candidates(key);
  std::vector<Described> out;
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  // The list may have changed between the two looks; endpoints gone meanwhile are left out.
  for (const base::AddrPort& ep : order) {
    for (const candidate& c : it->second) {
      if (c.ep == ep) out.push_back({c.ep, c.src, c.seen});
    }
  }
  return out;
}

}  // namespace veln::discovery
