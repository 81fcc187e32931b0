// Greedy lowest-cost-first assignment of rows (tracks) to columns
// (detections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "utils/geometry.h"

namespace kestrix {

struct MatchResult {
  // (row, column) pairs in acceptance order (ascending cost).
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::vector<std::size_t> unmatched_rows;  // ascending
  std::vector<std::size_t> unmatched_cols;  // ascending

  void clear() {
    matches.clear();
    unmatched_rows.clear();
    unmatched_cols.clear();
  }
};

// Accepts pairs from the lowest cost upwards, each row and column at most
// once, until a cost greater than max_cost is met. Costs are ordered by the
// IEEE totalOrder, except that every NaN, of either sign and any payload, is
// one value above +inf (the sign of a computed NaN is not portable); ties
// are kept in row-major order. A NaN cost never stops the walk, so NaN
// cells are taken, last, only when no cost exceeds max_cost. A matrix without rows gives three empty lists.
void greedy_match(const CostMatrix& cost, float max_cost, MatchResult& out);
MatchResult greedy_match(const CostMatrix& cost, float max_cost);

// One cell of a cost matrix given by its cells.
struct CostCell {
  float cost;
  std::uint32_t row;
  std::uint32_t col;
};

// greedy_match of a rows x cols matrix given only by `cells` (any values,
// NaN included, each position at most once), for callers that know every
// cell left out costs more than max_cost: the result is then that of the
// full matrix, whatever the left-out costs are. `cells` is reordered.
void greedy_match_cells(std::size_t rows, std::size_t cols, std::vector<CostCell>& cells,
                        float max_cost, MatchResult& out);

// greedy_match on the 1 - IoU costs of a (rows) against b (columns); when
// either list is empty, nothing matches and every index is unmatched.
void iou_match(std::span<const Tlwh> a, std::span<const Tlwh> b, float max_cost,
               MatchResult& out);
MatchResult iou_match(std::span<const Tlwh> a, std::span<const Tlwh> b, float max_cost);

// iou_match computed on every pair, whatever the boxes and max_cost (what
// iou_match does on the literal reference paths).
void iou_match_dense(std::span<const Tlwh> a, std::span<const Tlwh> b, float max_cost,
                     MatchResult& out);

}  // namespace kestrix
