// The two additions of observation-centric association to plain IoU
// matching: a bonus for detections lying in a track's direction of travel,
// and a second pass on each leftover track's newest real observation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "trackers/common/obs_track.h"
#include "utils/assignment.h"
#include "utils/geometry.h"

namespace kestrix {

// (detection index, track index)
using DetTrackPair = std::pair<std::size_t, std::size_t>;

// One row per track, one column per detection: how far each detection lies
// ahead of the track along its direction of travel, weighted by `inertia`
// and the detection's score, never below 0. The direction runs from the
// observation `delta_t` entries before the newest (or the oldest held) to
// the newest; a track with one observation gets a row of zeros.
void ocm_angle_bonus(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                     std::span<const float> det_scores, std::uint64_t delta_t, float inertia,
                     CostMatrix& out);
CostMatrix ocm_angle_bonus(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                           std::span<const float> det_scores, std::uint64_t delta_t,
                           float inertia);

// Buffers of last_observation_rematch, kept by callers that run it every
// frame.
struct RematchScratch {
  std::vector<Tlwh> track_boxes;
  std::vector<Tlwh> det_boxes;
  CostMatrix iou;
  MatchResult result;
  std::vector<std::size_t> kept;
};

// Second pass: matches the leftover tracks, by the box of their newest
// observation, with the leftover detections when some pair overlaps by more
// than `iou_threshold`. Appends the new pairs to `matched` and removes their
// indices from the two unmatched lists, keeping the order of the rest.
void last_observation_rematch(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold,
                              RematchScratch& scratch);
void last_observation_rematch(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold);

}  // namespace kestrix
