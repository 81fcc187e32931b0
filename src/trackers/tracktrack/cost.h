// The TrackTrack association cost of every (track, candidate) pair.
#pragma once

#include <cstddef>
#include <span>

#include "trackers/tracktrack/track.h"
#include "utils/geometry.h"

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

}  // namespace kestrix::tracktrack
