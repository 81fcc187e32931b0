#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/assignment.h"
#include "utils/geometry.h"

namespace kestrix {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
using Idx = std::vector<std::size_t>;

CostMatrix matrix(std::initializer_list<std::initializer_list<float>> rows) {
  CostMatrix m(rows.size(), rows.size() ? rows.begin()->size() : 0);
  std::size_t r = 0;
  for (const auto& row : rows) {
    std::size_t c = 0;
    for (float v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

TEST(Iou, IdenticalDisjointTouchingAndDegenerate) {
  const Tlwh a{0, 0, 10, 10};
  EXPECT_EQ(iou(a, a), 1.0f);
  EXPECT_EQ(iou_cost(a, a), 0.0f);
  EXPECT_EQ(iou(a, {20, 20, 5, 5}), 0.0f);
  EXPECT_EQ(iou_cost(a, {20, 20, 5, 5}), 1.0f);
  EXPECT_EQ(iou(a, {10, 0, 10, 10}), 0.0f);  // shares an edge only
  const Tlwh flat{3, 3, 0, 5};
  EXPECT_EQ(iou(flat, flat), 0.0f);
  EXPECT_EQ(iou_cost(flat, flat), 1.0f);
}

TEST(Iou, NanUnionGivesNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(iou({0, 0, nan, 10}, {0, 0, 10, 10})));
}

TEST(Iou, EmptyListsShapeTheMatrix) {
  const std::vector<Tlwh> three{{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
  const CostMatrix m = iou_batch(three, {});
  EXPECT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.cols(), 0u);
  EXPECT_EQ(iou_cost_matrix({}, three).rows(), 0u);
}

TEST(GreedyMatch, TieGoesToLowerRowAndAcceptanceOrderIsKept) {
  const MatchResult r = greedy_match(matrix({{0.2f, 0.1f}, {0.1f, 0.5f}}), 0.5f);
  EXPECT_EQ(r.matches, (Pairs{{0, 1}, {1, 0}}));
  EXPECT_TRUE(r.unmatched_rows.empty());
  EXPECT_TRUE(r.unmatched_cols.empty());
}

TEST(GreedyMatch, StopRuleIsStrictlyGreater) {
  const MatchResult none = greedy_match(matrix({{0.6f}}), 0.5f);
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.unmatched_rows, Idx{0});
  EXPECT_EQ(none.unmatched_cols, Idx{0});
  EXPECT_EQ(greedy_match(matrix({{0.6f}}), 0.6f).matches, (Pairs{{0, 0}}));
}

TEST(GreedyMatch, EmptyShapes) {
  const MatchResult no_cols = greedy_match(CostMatrix(2, 0), 0.5f);
  EXPECT_EQ(no_cols.unmatched_rows, (Idx{0, 1}));
  EXPECT_TRUE(no_cols.unmatched_cols.empty());
  const MatchResult no_rows = greedy_match(CostMatrix(0, 3), 0.5f);
  EXPECT_TRUE(no_rows.unmatched_cols.empty());
}

TEST(GreedyMatch, TotalOrderAndNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -0.0 sorts before +0.0, so row 1 takes the column.
  EXPECT_EQ(greedy_match(matrix({{0.0f}, {-0.0f}}), 0.5f).matches, (Pairs{{1, 0}}));
  // A positive NaN sorts last and does not stop the walk...
  EXPECT_EQ(greedy_match(matrix({{nan, 0.3f}}), 0.5f).matches, (Pairs{{0, 1}}));
  EXPECT_EQ(greedy_match(matrix({{nan}}), 0.5f).matches, (Pairs{{0, 0}}));
  // ...but a cost above max_cost sorted before it does.
  EXPECT_TRUE(greedy_match(matrix({{nan, 0.9f}}), 0.5f).matches.empty());
  // A negative NaN sorts first and is taken first.
  EXPECT_EQ(greedy_match(matrix({{0.1f}, {-nan}}), 0.5f).matches, (Pairs{{1, 0}}));
  // A NaN max_cost never stops the walk.
  EXPECT_EQ(greedy_match(matrix({{5.0f}}), nan).matches, (Pairs{{0, 0}}));
}

TEST(IouMatch, EmptySidesAreAllUnmatched) {
  const std::vector<Tlwh> two{{0, 0, 1, 1}, {5, 5, 1, 1}};
  const MatchResult no_tracks = iou_match({}, two, 0.7f);
  EXPECT_EQ(no_tracks.unmatched_cols, (Idx{0, 1}));
  const MatchResult no_dets = iou_match(two, {}, 0.7f);
  EXPECT_EQ(no_dets.unmatched_rows, (Idx{0, 1}));
}

TEST(IouMatch, ThresholdZeroPairsDisjointBoxes) {
  const std::vector<Tlwh> a{{0, 0, 1, 1}};
  const std::vector<Tlwh> b{{50, 50, 1, 1}};
  EXPECT_EQ(iou_match(a, b, 1.0f).matches, (Pairs{{0, 0}}));
  EXPECT_TRUE(iou_match(a, b, 0.7f).matches.empty());
}

}  // namespace
}  // namespace kestrix
