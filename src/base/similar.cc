/*
 * Picks the known word nearest a typed one: the first word it begins wins outright, otherwise the
 * smallest edit distance, computed in a single reused table row, decides.
 */
#include "base/similar.h"

#include <algorithm>
#include <vector>

namespace veln::base {

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which row[j - 1] no longer holds once overwritten.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string_view Closest(std::string_view typed, std::span<const std::string_view> words) {
  if (typed.empty()) return {};
  if (typed.size() >= 2) {
    for (std::string_view w : words) {
      if (w.starts_with(typed)) return w;
    }
  }
  std::string_view best;
  // One above the limit, so the strict comparison rejects three edits and a later tie never
  // replaces best.
  size_t best_d = 3;
  for (std::string_view w : words) {
    const size_t d = EditDistance(typed, w);
    if (d < best_d) {
      best = w;
      best_d = d;
    }
  }
  return best;
}

}  // namespace veln::base
