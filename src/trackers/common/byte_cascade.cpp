#include "trackers/common/byte_cascade.h"

namespace kestrix {

void match_first_stage(const CostMatrix& cost, std::size_t pool_size, std::size_t high_size,
                       float match_thresh, MatchResult& out) {
  if (pool_size == 0 || high_size == 0) {
    out.clear();
    for (std::size_t r = 0; r < pool_size; ++r) out.unmatched_rows.push_back(r);
    for (std::size_t c = 0; c < high_size; ++c) out.unmatched_cols.push_back(c);
    return;
  }
  ensure(cost.rows() == pool_size && cost.cols() == high_size,
         "byte cascade: stage-1 cost matrix does not fit the pool and the high detections");
  greedy_match(cost, match_thresh, out);
}

}  // namespace kestrix
