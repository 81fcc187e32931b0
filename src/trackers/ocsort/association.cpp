#include "trackers/ocsort/association.h"

#include <cmath>
#include <limits>

#include "utils/errors.h"
#include "utils/ieee.h"
#include "utils/overlap_index.h"
#include "utils/reference.h"

namespace kestrix::ocsort {
namespace {

constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;

// (x, y) scaled by 1 / (its length + 1e-6).
std::pair<float, float> unit(float x, float y) {
  const float norm = std::sqrt(x * x + y * y) + 1e-6f;
  return {x / norm, y / norm};
}

// The bonus for an angle theta between the direction of travel and the
// direction to the detection, never below 0 (a NaN bonus gives 0).
float bonus_at(float theta, float det_score, float inertia) {
  const float bonus = (((kHalfPi - theta) / kPi) * inertia) * det_score;
  return max_num(bonus, 0.0f);
}

Tlwh observation_box(const Xyah& z) {
  const float w = z[2] * z[3];
  const float h = z[3];
  return {z[0] - w * 0.5f, z[1] - h * 0.5f, w, h};
}

// The rematch on every pair. False when no pair overlaps by more than the
// threshold (nothing to do).
bool rematch_dense(RematchScratch& s, float iou_threshold, float max_cost) {
  iou_batch(s.track_boxes, s.det_boxes, s.iou);
  float best = -std::numeric_limits<float>::infinity();
  for (const float v : s.iou.values())
    if (v > best) best = v;  // NaN cells never win
  if (best <= iou_threshold) return false;

  // Greedy on 1 - IoU, in place.
  for (std::size_t r = 0; r < s.iou.rows(); ++r)
    for (float& cell : s.iou.row(r)) cell = 1.0f - cell;
  greedy_match(s.iou, max_cost, s.result);
  return true;
}

// The same on the pairs OverlapPairs offers only. Valid for max_cost < 1:
// every other pair has tame boxes without overlap, so IoU exactly 0 (it
// counts as 0 in the best IoU) and a cost of exactly 1 > max_cost.
bool rematch_overlapping(RematchScratch& s, float iou_threshold, float max_cost) {
  const std::size_t rows = s.track_boxes.size(), cols = s.det_boxes.size();
  s.pairs.build(s.det_boxes);
  s.cells.clear();
  float best = -std::numeric_limits<float>::infinity();
  std::size_t visited = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    s.pairs.for_each_column(s.track_boxes[r], [&](std::size_t c) {
      const float v = iou(s.track_boxes[r], s.det_boxes[c]);
      ++visited;
      if (v > best) best = v;  // NaN never wins
      const float cost = 1.0f - v;
      if (!(cost > max_cost))  // NaN included
        s.cells.push_back({cost, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
    });
  }
  if (visited < rows * cols && 0.0f > best) best = 0.0f;  // the pairs left out
  if (best <= iou_threshold) return false;
  greedy_match_cells(rows, cols, s.cells, max_cost, s.result);
  return true;
}

}  // namespace

TravelDirection travel_direction(const Track& track, std::uint64_t delta_t) {
  const ObservationHistory& obs = track.observations;
  if (obs.size() < 2) return {};
  // From an older observation to the newest.
  const std::size_t n = obs.size();
  const Xyah& newest = obs[n - 1].z;
  const Xyah& older = obs[n > delta_t ? n - 1 - delta_t : 0].z;
  const auto [dx, dy] = unit(newest[0] - older[0], newest[1] - older[1]);
  return {true, dx, dy, newest[0], newest[1]};
}

float angle_bonus(const TravelDirection& dir, const Tlwh& b, float det_score, float inertia) {
  if (!dir.moving) return 0.0f;
  // Direction from the newest observation to the detection's centre.
  const float cx = b[0] + b[2] * 0.5f;
  const float cy = b[1] + b[3] * 0.5f;
  const auto [ex, ey] = unit(cx - dir.newest_cx, cy - dir.newest_cy);
  float cos = dir.dx * ex + dir.dy * ey;
  if (cos < -1.0f) cos = -1.0f;
  if (cos > 1.0f) cos = 1.0f;
  return bonus_at(std::acos(cos), det_score, inertia);
}

float angle_bonus_bound(float det_score, float inertia) {
  return max_num(bonus_at(0.0f, det_score, inertia), bonus_at(4.0f, det_score, inertia));
}

void ocm_angle_bonus(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                     std::span<const float> det_scores, std::uint64_t delta_t, float inertia,
                     CostMatrix& out) {
  ensure(det_scores.size() >= det_boxes.size(), "fewer detection scores than boxes");
  out.resize(tracks.size(), det_boxes.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const TravelDirection dir = travel_direction(tracks[i], delta_t);
    std::span<float> row = out.row(i);
    for (std::size_t j = 0; j < det_boxes.size(); ++j)
      row[j] = angle_bonus(dir, det_boxes[j], det_scores[j], inertia);
  }
}

CostMatrix ocm_angle_bonus(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                           std::span<const float> det_scores, std::uint64_t delta_t,
                           float inertia) {
  CostMatrix out;
  ocm_angle_bonus(tracks, det_boxes, det_scores, delta_t, inertia, out);
  return out;
}

void last_observation_rematch(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold,
                              RematchScratch& s) {
  if (unmatched_dets.empty() || unmatched_tracks.empty()) return;

  // Leftover detections against the newest real observation of each
  // leftover track.
  s.det_boxes.clear();
  for (const std::size_t d : unmatched_dets) {
    ensure(d < det_boxes.size(), "detection index out of range");
    s.det_boxes.push_back(det_boxes[d]);
  }
  s.track_boxes.clear();
  for (const std::size_t t : unmatched_tracks) {
    ensure(t < tracks.size(), "track index out of range");
    s.track_boxes.push_back(observation_box(tracks[t].last_observation().z));
  }
  const float max_cost = 1.0f - iou_threshold;
  if (!reference::literal_paths() && max_cost < 1.0f) {
    s.overlap_only_runs += 1;
    if (!rematch_overlapping(s, iou_threshold, max_cost)) return;
  } else if (!rematch_dense(s, iou_threshold, max_cost)) {
    return;
  }

  for (const auto& [r, c] : s.result.matches)
    matched.emplace_back(unmatched_dets[c], unmatched_tracks[r]);
  s.kept.clear();
  for (const std::size_t c : s.result.unmatched_cols) s.kept.push_back(unmatched_dets[c]);
  unmatched_dets.swap(s.kept);
  s.kept.clear();
  for (const std::size_t r : s.result.unmatched_rows) s.kept.push_back(unmatched_tracks[r]);
  unmatched_tracks.swap(s.kept);
}

void last_observation_rematch(std::span<const Track> tracks, std::span<const Tlwh> det_boxes,
                              std::vector<DetTrackPair>& matched,
                              std::vector<std::size_t>& unmatched_dets,
                              std::vector<std::size_t>& unmatched_tracks, float iou_threshold) {
  RematchScratch scratch;
  last_observation_rematch(tracks, det_boxes, matched, unmatched_dets, unmatched_tracks,
                           iou_threshold, scratch);
}

}  // namespace kestrix::ocsort
