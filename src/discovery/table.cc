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
      return;
    }
  }
  list.push_back(candidate{ep, src, now});
  if (list.size() <= kMaxCandidates) return;
  // Evict the stalest candidate that is not confirmed; the confirmed one is the live path.
  auto victim = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->src == SourceConfirmed) continue;
    if (victim == list.end() || it->seen < victim->seen) victim = it;
  }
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
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    list = it->second;
  }
  // A stable insertion sort: the list holds at most a handful of entries, and std::stable_sort
  // trips a deprecation in clang with this standard library.
  auto before = [](const candidate& a, const candidate& b) {
    if (a.src != b.src) return a.src > b.src;
    return a.seen > b.seen;
  };
  for (size_t i = 1; i < list.size(); i++) {
    for (size_t j = i; j > 0 && before(list[j], list[j - 1]); j--) std::swap(list[j], list[j - 1]);
  }
  std::vector<base::AddrPort> out;
  out.reserve(list.size());
  for (const candidate& c : list) out.push_back(c.ep);
  return out;
}

EndpointMap Table::ConfirmedSnapshot() const {
  base::MutexLock lock(mu_);
  EndpointMap out;
  for (const auto& [key, list] : entries_) {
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
