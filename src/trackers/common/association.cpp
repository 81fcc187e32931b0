/*
 * Computes two things for matching tracks to detections from the tracks' stored observations. The
 * angle bonus compares a track's past direction of travel with the direction from its newest
 * observation to each detection, and fills a matrix of tracks by detections. The rematch takes the
 * index lists left by an earlier matching, overlaps the leftovers, and updates those lists in
 * place. Each has an overload that supplies its own output or buffers.
 */
#include "trackers/common/association.h"

#include <cmath>
#include <limits>

#include "utils/errors.h"
#include "utils/ieee.h"

namespace kestrix {
namespace {

constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;

// (x, y) scaled by 1 / (its length + 1e-6).
std::pair<float, float> unit(float x, float y) {
  // The small term keeps a zero-length vector from dividing by zero: it yields (0, 0), whose
  // cosine with any direction is 0, a right angle.
  const float norm = std::sqrt(x * x + y * y) + 1e-6f;
  return {x / norm, y / norm};
}

Tlwh observation_box(const Xyah& z) {
  // z is centre x, centre y, width over height, and height: (50, 40, 0.5, 20) gives width 10 and
  // the box (45, 30, 10, 20).
  const float w = z[2] * z[3];
  const float h = z[3];
  return {z[0] - w * 0.5f, z[1] - h * 0.5f, w, h};
}

}  // namespace

void ocm_angle_bonus(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                     std::span<const float> det_scores, std::uint64_t delta_t, float inertia,
                     CostMatrix& out) {
  // The loop below reads one score per box, and span indexing has no bounds check of its own.
  ensure(det_scores.size() >= det_boxes.size(), "fewer detection scores than boxes");
  out.resize(tracks.size(), det_boxes.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const ObservationHistory& obs = tracks[i].observations;
    std::span<float> row = out.row(i);
    // An empty history also stops here, before n - 1 could wrap around.
    if (obs.size() < 2) {
      for (float& cell : row) cell = 0.0f;
      continue;
    }
    // Direction of travel, from an older observation to the newest.
    const std::size_t n = obs.size();
    const Xyah& newest = obs[n - 1].z;
    // The comparison comes before the unsigned subtraction so that it cannot wrap: with delta_t 3,
    // five observations give index 1, and three fall back to index 0.
    const Xyah& older = obs[n > delta_t ? n - 1 - delta_t : 0].z;
    const auto [dx, dy] = unit(newest[0] - older[0], newest[1] - older[1]);
    for (std::size_t j = 0; j < det_boxes.size(); ++j) {
      // Direction from the newest observation to the detection's centre.
      const Tlwh& b = det_boxes[j];
      const float cx = b[0] + b[2] * 0.5f;
      const float cy = b[1] + b[3] * 0.5f;
      const auto [ex, ey] = unit(cx - newest[0], cy - newest[1]);
      float cos = dx * ex + dy * ey;
      // Rounding can push the dot product just past 1 in size, where acos returns NaN.
      if (cos < -1.0f) cos = -1.0f;
      if (cos > 1.0f) cos = 1.0f;
      const float theta = std::acos(cos);
      // Straight ahead gives half of inertia times score, for example 0.5 * 0.2 * 0.9 = 0.09;
      // sideways gives 0, and behind goes negative, which the next line raises to 0.
      const float bonus = (((kHalfPi - theta) / kPi) * inertia) * det_scores[j];
      row[j] = max_num(bonus, 0.0f);
    }
  }
}

CostMatrix ocm_angle_bonus(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                           std::span<const float> det_scores, std::uint64_t delta_t,
                           float inertia) {
  CostMatrix out;
  ocm_angle_bonus(tracks, det_boxes, det_scores, delta_t, inertia, out);
  return out;
}

void last_observation_rematch(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold,
                              RematchScratch& s) {
  if (unmatched_dets.empty() || unmatched_tracks.empty()) return;

  // Leftover detections against the newest real observation of each
  // leftover track.
  s.det_boxes.clear();
  // Boxes are gathered in list order, so column c stands for unmatched_dets[c] and, below, row r
  // for unmatched_tracks[r].
  for (const std::size_t d : unmatched_dets) {
    ensure(d < det_boxes.size(), "detection index out of range");
    s.det_boxes.push_back(det_boxes[d]);
  }
  s.track_boxes.clear();
  for (const std::size_t t : unmatched_tracks) {
    ensure(t < tracks.size(), "track index out of range");
    s.track_boxes.push_back(observation_box(tracks[t].last_observation().z));
  }
  iou_batch(s.track_boxes, s.det_boxes, s.iou);

  // Nothing to do unless some pair overlaps by more than the threshold.
  float best = -std::numeric_limits<float>::infinity();
  for (const float v : s.iou.values())
    if (v > best) best = v;  // NaN cells never win
  // Returning here leaves all three lists as they were.
  if (best <= iou_threshold) return;

  // Greedy on 1 - IoU, in place.
  for (std::size_t r = 0; r < s.iou.rows(); ++r)
    for (float& cell : s.iou.row(r)) cell = 1.0f - cell;
  // The overlap limit becomes a cost limit: a threshold of 0.3 allows costs up to 0.7.
  greedy_match(s.iou, 1.0f - iou_threshold, s.result);

  // Results index the leftover lists, so they are translated before the swaps below replace those
  // lists.
  for (const auto& [r, c] : s.result.matches)
    matched.emplace_back(unmatched_dets[c], unmatched_tracks[r]);
  s.kept.clear();
  for (const std::size_t c : s.result.unmatched_cols) s.kept.push_back(unmatched_dets[c]);
  unmatched_dets.swap(s.kept);
  // After the swap this buffer holds the old detection list, so it is emptied before reuse.
  s.kept.clear();
  for (const std::size_t r : s.result.unmatched_rows) s.kept.push_back(unmatched_tracks[r]);
  unmatched_tracks.swap(s.kept);
}

void last_observation_rematch(std::span<const ObsTrack> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold) {
  RematchScratch scratch;
  last_observation_rematch(tracks, det_boxes, matched, unmatched_dets, unmatched_tracks,
                           iou_threshold, scratch);
}

}  // namespace kestrix
