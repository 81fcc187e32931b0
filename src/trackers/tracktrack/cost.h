// The TrackTrack association cost of every (track, candidate) pair.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "trackers/tracktrack/track.h"
#include "utils/assignment.h"
#include "utils/geometry.h"
#include "utils/overlap_index.h"

namespace kestrix::tracktrack {

// Fills `out` with one row per track and one column per candidate (a
// position into `dets`); the first n_high columns are high-score
// detections, the rest pay `penalty_low`. Each cell blends, in this order:
// height-modulated overlap, appearance (only when the frame has
// embeddings), score consistency and motion direction, clamped into [0, 1].
// Pairs overlapping by IoU 0.1 or less cost exactly 1. A candidate outside
// `dets` is an internal failure.
void build_cost(std::span<const Track> tracks, std::span<const Det> dets,
                std::span<const std::size_t> candidates, std::size_t n_high, float penalty_low,
                bool with_embeddings, CostMatrix& out);

// Buffers of build_cost_cells, kept by the caller across frames.
struct CostCellScratch {
  std::vector<Tlwh> candidate_boxes;
  OverlapPairs pairs;
};

// The cells of build_cost's matrix that sort below 1.0 in the cost order
// (cost_order_key: no NaN does), found by costing only the pairs whose
// boxes overlap and the rows and columns of boxes that are not tame (only
// those can cost other than exactly 1 without overlap); every cell left out
// costs exactly 1.0 or sorts above it.
void build_cost_cells(std::span<const Track> tracks, std::span<const Det> dets,
                      std::span<const std::size_t> candidates, std::size_t n_high,
                      float penalty_low, bool with_embeddings, CostCellScratch& scratch,
                      std::vector<CostCell>& out);

}  // namespace kestrix::tracktrack
