/*
 * Checks that an EmbeddingList can switch between values pushed into it and a view of a caller's
 * array, comparing a deep copy of its rows after each switch.
 */
#include <gtest/gtest.h>

#include <vector>

#include "trackers/common/records.h"

namespace kestrix {
namespace {

std::vector<std::vector<float>> contents(const EmbeddingList& list) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].begin(), list[i].end());
  return out;
}

TEST(EmbeddingList, RefersToACallersBlockUntilCleared) {
  EmbeddingList list;
  list.push_value(9.0f);
  list.end_embedding();
  float block[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  // Three embeddings of two values, so embedding 1 starts at block + 2; the 9 pushed earlier must
  // not show.
  list.refer_to(block, 3, 2);
  EXPECT_EQ(contents(list), (std::vector<std::vector<float>>{{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(list[1].data(), block + 2);  // read in place, not copied
  block[3] = 7.0f;
  EXPECT_EQ(list[1][1], 7.0f);

  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_value(8.0f);
  list.end_embedding();
  EXPECT_EQ(contents(list), (std::vector<std::vector<float>>{{8}}));

  // The count survives a zero length: two empty rows, not an empty list.
  list.refer_to(nullptr, 2, 0);  // embeddings of no values
  EXPECT_EQ(contents(list), (std::vector<std::vector<float>>{{}, {}}));
}

}  // namespace
}  // namespace kestrix
