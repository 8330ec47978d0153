// Splitting a list of signed statements into control messages that each fit the relay budget:
// gossip records and vouches both travel in batches of a 2-byte count followed by the items.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace veln::peer {

template <typename T>
struct Batches {
  std::vector<std::vector<T>> batches;  // in order; none is empty
  std::vector<T> oversize;              // items that fit no batch even alone
};

// Packs items, in order, into batches of at most `limit` items whose header plus item sizes stay
// within `budget`. An item for which header + size(item) alone exceeds the budget goes to
// `oversize` and into no batch. Items keep their order within and across batches.
template <typename T, typename SizeFn>
Batches<T> batchBySize(std::span<const T> items, SizeFn size, size_t header, size_t budget,
                       size_t limit) {
  Batches<T> out;
  std::vector<T> cur;
  size_t used = header;
  for (const T& item : items) {
    const size_t s = size(item);
    if (header + s > budget) {
      out.oversize.push_back(item);
      continue;
    }
    if (!cur.empty() && (cur.size() >= limit || used + s > budget)) {
      out.batches.push_back(std::move(cur));
      cur.clear();
      used = header;
    }
    cur.push_back(item);
    used += s;
  }
  if (!cur.empty()) out.batches.push_back(std::move(cur));
  return out;
}

}  // namespace veln::peer
