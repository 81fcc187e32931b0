// Iterative mutual-best assignment of tracks (rows) to detections (columns).
#pragma once

#include <cstddef>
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
};

// Runs passes in which every free row and free column picks its cheapest
// free partner (IEEE totalOrder, lowest index on ties); a row is matched
// when the pick is mutual and its cost is strictly below the threshold. The
// threshold drops by `reduce_step` after every pass that matched; the first
// pass that matches nothing ends the run. `out.matches` lists the pairs in
// the order found; the unmatched rows and columns are ascending.
void iterative_assignment(const CostMatrix& cost, float match_thresh, float reduce_step,
                          AssignmentScratch& scratch, MatchResult& out);
MatchResult iterative_assignment(const CostMatrix& cost, float match_thresh, float reduce_step);

}  // namespace kestrix::tracktrack
