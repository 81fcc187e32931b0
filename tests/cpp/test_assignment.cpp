#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cost_matrix.h"
#include "utils/assignment.h"
#include "utils/geometry.h"
#include "utils/ieee.h"

namespace kestrix {
namespace {

using testing::Idx;
using testing::matrix;
using testing::Pairs;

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
  // A NaN max_cost never stops the walk.
  EXPECT_EQ(greedy_match(matrix({{5.0f}}), nan).matches, (Pairs{{0, 0}}));
}

// NaNs of either sign and any payload are one value above +inf: their sign,
// which arithmetic does not fix, never decides a match, and ties among them
// go row-major like any tie. Each table is also given as cells, with and
// without the cells above max_cost left out.
struct NanCase {
  const char* name;
  CostMatrix cost;
  float max_cost;
  Pairs matches;
};

class GreedyNanOrder : public ::testing::TestWithParam<NanCase> {};

TEST_P(GreedyNanOrder, NanSortsAfterInfinityWhateverItsBits) {
  const NanCase& c = GetParam();
  EXPECT_EQ(greedy_match(c.cost, c.max_cost).matches, c.matches);
  for (const bool drop_above : {false, true}) {
    std::vector<CostCell> cells;
    for (std::uint32_t r = 0; r < c.cost.rows(); ++r)
      for (std::uint32_t k = 0; k < c.cost.cols(); ++k)
        if (!drop_above || !(c.cost(r, k) > c.max_cost)) cells.push_back({c.cost(r, k), r, k});
    std::reverse(cells.begin(), cells.end());
    MatchResult from_cells;
    greedy_match_cells(c.cost.rows(), c.cost.cols(), cells, c.max_cost, from_cells);
    EXPECT_EQ(from_cells.matches, c.matches) << (drop_above ? "cells <= max_cost" : "all cells");
  }
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kNegNan = std::bit_cast<float>(0xffc00000u);
const float kNanPayload = std::bit_cast<float>(0x7fc00123u);
const float kNegNanPayload = std::bit_cast<float>(0xff800001u);  // signalling, sign set
const float kInfinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, GreedyNanOrder,
    ::testing::Values(
        // A negative NaN no longer sorts first: the finite cost is taken.
        NanCase{"NegativeNanAfterFinite", matrix({{0.1f}, {kNegNan}}), 0.5f, {{0, 0}}},
        NanCase{"NegativeNanInRow", matrix({{kNegNan, 0.3f}}), 0.5f, {{0, 1}}},
        // Above +inf too, when max_cost lets +inf through.
        NanCase{"NanAfterInfinity", matrix({{kNegNanPayload}, {kInfinity}}), kInfinity, {{1, 0}}},
        // All NaN, mixed signs and payloads: one value, so row-major.
        NanCase{"NanTiesRowMajor", matrix({{kNanPayload, kNegNan}, {kNegNanPayload, kNan}}), 0.5f,
                {{0, 0}, {1, 1}}},
        NanCase{"NanPayloadsTie", matrix({{kNanPayload}, {kNan}}), 0.5f, {{0, 0}}},
        // Ties among finite costs first (row-major), NaNs after them in
        // row-major order.
        NanCase{"FiniteTiesThenNans",
                matrix({{kNegNan, 0.2f, kNan}, {0.2f, kNanPayload, 0.2f}, {kNegNanPayload, kNan, kNegNan}}),
                0.5f, {{0, 1}, {1, 0}, {2, 2}}},
        // A cost above max_cost stops the walk before any NaN.
        NanCase{"StopBeforeNans", matrix({{kNegNan, 0.9f}, {0.3f, kNan}}), 0.5f, {{1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// greedy_match_cells on random matrices with NaNs of both signs, infinities
// and ties, the cells above max_cost left out at random: the full matrix's
// result.
TEST(GreedyMatchCells, SameAsFullMatrixWithNanAndTies) {
  const float values[] = {0.0f, -0.0f, 0.2f, 0.2f, 0.5f, 0.9f, kInfinity, -kInfinity,
                          kNan, kNegNan, kNanPayload, kNegNanPayload};
  const float max_costs[] = {0.5f, 0.2f, 0.0f, -kInfinity, 1.0f};
  std::mt19937 rng(11);
  std::size_t matched = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t rows = rng() % 9, cols = rng() % 9;
    CostMatrix cost(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < cols; ++k) cost(r, k) = values[rng() % std::size(values)];
    for (const float mc : max_costs) {
      std::vector<CostCell> cells;
      for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t k = 0; k < cols; ++k)
          if (!(cost(r, k) > mc) || rng() % 2) cells.push_back({cost(r, k), r, k});
      std::shuffle(cells.begin(), cells.end(), rng);
      MatchResult sparse;
      greedy_match_cells(rows, cols, cells, mc, sparse);
      const MatchResult full = greedy_match(cost, mc);
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " max_cost " << mc);
      EXPECT_EQ(sparse.matches, full.matches);
      EXPECT_EQ(sparse.unmatched_rows, full.unmatched_rows);
      EXPECT_EQ(sparse.unmatched_cols, full.unmatched_cols);
      matched += full.matches.size();
    }
  }
  EXPECT_GT(matched, 500u);
}

// The walk as written: every cell sorted by (cost order, row-major
// position), taken from the lowest until a cost greater than max_cost.
MatchResult literal_greedy(const CostMatrix& cost, float max_cost) {
  std::vector<std::pair<std::int32_t, std::size_t>> order;
  for (std::size_t i = 0; i < cost.values().size(); ++i)
    order.push_back({cost_order_key(cost.values()[i]), i});
  std::sort(order.begin(), order.end());
  MatchResult out;
  std::vector<char> row_used(cost.rows()), col_used(cost.cols());
  for (const auto& [key, i] : order) {
    const std::size_t r = i / cost.cols(), c = i % cost.cols();
    if (cost(r, c) > max_cost) break;
    if (row_used[r] || col_used[c]) continue;
    row_used[r] = col_used[c] = 1;
    out.matches.emplace_back(r, c);
  }
  for (std::size_t r = 0; r < cost.rows(); ++r)
    if (!row_used[r]) out.unmatched_rows.push_back(r);
  for (std::size_t c = 0; c < cost.cols(); ++c)
    if (!col_used[c]) out.unmatched_cols.push_back(c);
  return out;
}

// Matrices with tens to thousands of candidates (sorted by comparisons, by
// bytes or by wider digits), ties, NaNs of both signs and -0.0, against the literal
// walk; the same cells in any order give the same result.
TEST(GreedyMatch, LargeMatricesAsTheLiteralWalk) {
  const float odd[] = {0.0f, -0.0f, 0.25f, kInfinity, -kInfinity, kNan, kNegNan, kNanPayload};
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> real(-1.0f, 2.0f);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t rows = 1 + rng() % 100, cols = 1 + rng() % 100;
    CostMatrix cost(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < cols; ++k)
        cost(r, k) = trial % 2 ? odd[rng() % std::size(odd)] : real(rng);
    for (const float mc : {0.5f, 1.5f, kInfinity, kNan}) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " max_cost " << mc);
      const MatchResult want = literal_greedy(cost, mc);
      const MatchResult dense = greedy_match(cost, mc);
      EXPECT_EQ(dense.matches, want.matches);
      EXPECT_EQ(dense.unmatched_rows, want.unmatched_rows);
      EXPECT_EQ(dense.unmatched_cols, want.unmatched_cols);
      std::vector<CostCell> cells;
      for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t k = 0; k < cols; ++k) cells.push_back({cost(r, k), r, k});
      std::shuffle(cells.begin(), cells.end(), rng);
      MatchResult sparse;
      greedy_match_cells(rows, cols, cells, mc, sparse);
      EXPECT_EQ(sparse.matches, want.matches);
    }
  }
}

// Row and column counts whose positions need 32 bits and more: a few cells
// far apart, ties broken by position.
TEST(GreedyMatchCells, HugeShapesKeepRowMajorTies) {
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{1u << 16, 1u << 16},
                                   {(1u << 16) + 1, 1u << 16}, {1u << 20, 1u << 20}}) {
    const auto last_row = static_cast<std::uint32_t>(rows - 1);
    const auto last_col = static_cast<std::uint32_t>(cols - 1);
    std::vector<CostCell> cells{{0.5f, last_row, 0},        {0.5f, 0, last_col},
                                {0.5f, last_row, last_col}, {0.1f, last_row, 7},
                                {kNan, 3, 7},               {0.5f, 3, 0}};
    MatchResult out;
    greedy_match_cells(rows, cols, cells, 0.7f, out);
    EXPECT_EQ(out.matches, (Pairs{{last_row, 7}, {0, last_col}, {3, 0}}))
        << rows << " x " << cols;
    EXPECT_EQ(out.unmatched_rows.size(), rows - 3);
    EXPECT_EQ(out.unmatched_cols.size(), cols - 3);
  }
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
