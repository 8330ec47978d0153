#include "peer/batch.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace veln::peer {
namespace {

std::vector<size_t> Sizes(const std::vector<std::vector<int>>& batches) {
  std::vector<size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(BatchBySizeTest, LimitAndBudgetSplitBatches) {
  struct Case {
    const char* name;
    size_t count;
    size_t item_size;
    std::vector<size_t> want;
  } cases[] = {
      // The per-batch limit binds before the budget.
      {"300 tiny items", 300, 1, {256, 44}},
      // Gossip records with one IPv4 endpoint are 117 bytes: 2 + 17 * 117 = 1991, an 18th
      // would make 2108.
      {"records of 117 bytes", 40, 117, {17, 17, 6}},
      // Exactly at the budget: 2 + 2012.
      {"one item filling the budget", 3, 2012, {1, 1, 1}},
      {"nothing", 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> items(c.count);
    std::iota(items.begin(), items.end(), 0);
    Batches<int> b = batchBySize<int>(items, [&](int) { return c.item_size; }, 2, 2014, 256);
    EXPECT_EQ(Sizes(b.batches), c.want);
    EXPECT_TRUE(b.oversize.empty());
    // Order is kept within and across batches.
    std::vector<int> flat;
    for (const auto& batch : b.batches) flat.insert(flat.end(), batch.begin(), batch.end());
    EXPECT_EQ(flat, items);
  }
}

TEST(BatchBySizeTest, OversizeItemsAreSetAsideAndTheRestBatchedAsUsual) {
  // Item i has size sizes[i]; 2013 cannot fit even alone (2 + 2013 > 2014).
  const std::vector<size_t> sizes = {1000, 2013, 1000, 20, 5000, 1};
  std::vector<int> items = {0, 1, 2, 3, 4, 5};
  Batches<int> b = batchBySize<int>(
      items, [&](int i) { return sizes[static_cast<size_t>(i)]; }, 2, 2014, 256);
  EXPECT_EQ(b.oversize, (std::vector<int>{1, 4}));
  ASSERT_EQ(b.batches.size(), 2u);
  EXPECT_EQ(b.batches[0], (std::vector<int>{0, 2}));  // 2 + 2000
  EXPECT_EQ(b.batches[1], (std::vector<int>{3, 5}));
}

}  // namespace
}  // namespace veln::peer
