/*
 * Produces the stage-1 match result that the cascade consumes, either from a full cost matrix or
 * from a list of candidate cells. Both check their input against the pool and detection counts
 * before greedy matching.
 */
#include "trackers/common/byte_cascade.h"

namespace kestrix {
namespace {

// With no tracks or no high detections nothing matches.
void match_nothing(std::size_t pool_size, std::size_t high_size, MatchResult& out) {
  out.clear();
  for (std::size_t r = 0; r < pool_size; ++r) out.unmatched_rows.push_back(r);
  for (std::size_t c = 0; c < high_size; ++c) out.unmatched_cols.push_back(c);
}

}  // namespace

void match_first_stage(const CostMatrix& cost, std::size_t pool_size, std::size_t high_size,
                       float match_thresh, MatchResult& out) {
  // Listing every index as unmatched keeps the cascade's count checks true: two tracks and no
  // detections give rows 0 and 1. The matrix shape is not checked in this case.
  if (pool_size == 0 || high_size == 0) return match_nothing(pool_size, high_size, out);
  ensure(cost.rows() == pool_size && cost.cols() == high_size,
         "byte cascade: stage-1 cost matrix does not fit the pool and the high detections");
  greedy_match(cost, match_thresh, out);
}

void match_first_stage_cells(std::vector<CostCell>& cells, std::size_t pool_size,
                             std::size_t high_size, float match_thresh, MatchResult& out) {
  if (pool_size == 0 || high_size == 0) return match_nothing(pool_size, high_size, out);
  // Checked first because the matcher receives these cells as row and column indices.
  for (const CostCell& c : cells)
    ensure(c.row < pool_size && c.col < high_size, "byte cascade: stage-1 cell out of range");
  greedy_match_cells(pool_size, high_size, cells, match_thresh, out);
}

}  // namespace kestrix
