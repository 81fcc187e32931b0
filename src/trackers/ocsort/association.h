// The two additions of observation-centric association to plain IoU
// matching: a bonus for detections lying in a track's direction of travel,
// and a second pass on each leftover track's newest real observation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "trackers/ocsort/track.h"
#include "utils/assignment.h"
#include "utils/geometry.h"
#include "utils/overlap_index.h"

namespace kestrix::ocsort {

// (detection index, track index)
using DetTrackPair = std::pair<std::size_t, std::size_t>;

// One row per track, one column per detection: how far each detection lies
// ahead of the track along its direction of travel, weighted by `inertia`
// and the detection's score, never below 0. The direction runs from the
// observation `delta_t` entries before the newest (or the oldest held) to
// the newest; a track with one observation gets a row of zeros.
void ocm_angle_bonus(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                     std::span<const float> det_scores, std::uint64_t delta_t, float inertia,
                     CostMatrix& out);
CostMatrix ocm_angle_bonus(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                           std::span<const float> det_scores, std::uint64_t delta_t,
                           float inertia);

// A track's direction of travel as the bonus reads it, so that single cells
// of ocm_angle_bonus can be computed without the whole matrix.
struct TravelDirection {
  bool moving = false;  // false: fewer than two observations, every bonus is 0
  float dx = 0, dy = 0;          // unit direction (up to the 1e-6 in its length)
  float newest_cx = 0, newest_cy = 0;
};
TravelDirection travel_direction(const Track& track, std::uint64_t delta_t);

// Cell (track, detection) of ocm_angle_bonus, bit for bit.
float angle_bonus(const TravelDirection& dir, const Tlwh& det_box, float det_score,
                  float inertia);

// The largest bonus a detection with this score can earn from any track,
// whatever the track's history: the bonus is monotone in the angle, which
// lies in [0, pi] (or is NaN, giving 0), so its largest value is at 0 or at
// pi; 4 stands in for pi with room to spare. Never NaN, never below 0.
float angle_bonus_bound(float det_score, float inertia);

// Buffers of last_observation_rematch, kept by callers that run it every
// frame.
struct RematchScratch {
  std::vector<Tlwh> track_boxes;
  std::vector<Tlwh> det_boxes;
  CostMatrix iou;
  MatchResult result;
  std::vector<std::size_t> kept;
  OverlapPairs pairs;
  std::vector<CostCell> cells;
  std::uint64_t overlap_only_runs = 0;  // rematches that costed overlapping pairs only
};

// Second pass: matches the leftover tracks, by the box of their newest
// observation, with the leftover detections when some pair overlaps by more
// than `iou_threshold`. Appends the new pairs to `matched` and removes their
// indices from the two unmatched lists, keeping the order of the rest.
void last_observation_rematch(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold,
                              RematchScratch& scratch);
void last_observation_rematch(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold);

}  // namespace kestrix::ocsort
