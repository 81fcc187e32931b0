// Iterative mutual-best assignment of tracks (rows) to detections (columns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "utils/assignment.h"
#include "utils/geometry.h"

namespace kestrix::tracktrack {

// Buffers of one assignment, kept by the caller so that repeated runs stop
// allocating.
struct AssignmentScratch {
  std::vector<char> row_free;
  std::vector<char> col_free;
  std::vector<std::size_t> best_col;  // per row
  std::vector<std::size_t> best_row;  // per column
  std::vector<std::pair<std::size_t, std::size_t>> pass;
  std::vector<std::int32_t> best_col_key;  // per row, for the cell form
  std::vector<std::int32_t> best_row_key;  // per column, for the cell form
  std::vector<float> best_cost;            // per row, for the cell form
};

// Runs passes in which every free row and free column picks its cheapest
// free partner (IEEE totalOrder, except that every NaN, of either sign
// and any payload, is one value above +inf; lowest index on ties); a row is matched
// when the pick is mutual and its cost is strictly below the threshold. The
// threshold drops by `reduce_step` after every pass that matched; the first
// pass that matches nothing ends the run. `out.matches` lists the pairs in
// the order found; the unmatched rows and columns are ascending.
void iterative_assignment(const CostMatrix& cost, float match_thresh, float reduce_step,
                          AssignmentScratch& scratch, MatchResult& out);
MatchResult iterative_assignment(const CostMatrix& cost, float match_thresh, float reduce_step);

// iterative_assignment of a rows x cols matrix given by `cells`, every cell
// left out costing exactly 1.0 (cells may repeat no position). The result is
// that of the full matrix when no threshold exceeds 1: match_thresh <= 1
// and reduce_step >= 0, neither NaN. `cells` is reordered and shrunk.
void iterative_assignment_cells(std::size_t rows, std::size_t cols, std::vector<CostCell>& cells,
                                float match_thresh, float reduce_step,
                                AssignmentScratch& scratch, MatchResult& out);

}  // namespace kestrix::tracktrack
