// OC-SORT's first association pass: tracks' predicted boxes against the
// frame's detections, greedy on the motion cost 1 - (IoU + direction bonus).
// The pass is built from parts that an extension (Deep OC-SORT's
// appearance) reuses: the frame's boxes and scores, the dense motion cost,
// and the overlap index that spares pairs which cannot be accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trackers/common/records.h"
#include "trackers/ocsort/association.h"
#include "trackers/ocsort/track.h"
#include "utils/assignment.h"
#include "utils/overlap_index.h"

namespace kestrix::ocsort {

// The motion cost of a pair: 1 - (IoU + direction bonus); negative for a
// near-perfect pair that continues the track's direction.
inline float motion_cost(float iou, float bonus) { return 1.0f - (iou + bonus); }

// The motion cost of track `dir` (box `track_box`) against one detection.
inline float motion_cost(const TravelDirection& dir, const Tlwh& track_box, const Tlwh& det_box,
                         float det_score, float inertia) {
  return motion_cost(iou(track_box, det_box), angle_bonus(dir, det_box, det_score, inertia));
}

class FirstPass {
 public:
  // Takes in the frame: the tracks (predicted) and the detections.
  void begin(std::span<const Track> tracks, std::span<const RawDetection> dets,
             std::uint64_t delta_t, float inertia, float max_cost);

  // Plain OC-SORT's pass into `out`: only overlapping pairs when no other
  // pair can be accepted, every pair otherwise (and on the literal paths).
  void motion_only(MatchResult& out);

  // The motion cost of every pair, into cost().
  void dense_motion_cost();

  // Whether only the pairs the overlap index offers need costing: the boxes
  // are tame, and a detection column for which `reachable_apart(j)` holds
  // (a pair without overlap might still be accepted) is costed in full.
  // False when that is most of the frame, where the dense pass is cheaper.
  template <class ReachableApart>
  bool overlaps_suffice(ReachableApart&& reachable_apart) {
    det_pairs_.build(det_boxes_, reachable_apart);
    std::size_t full_rows = 0;
    for (const Tlwh& b : track_boxes_) full_rows += !tame_box(b);
    return 4 * det_pairs_.full_columns() <= det_boxes_.size() &&
           4 * full_rows <= track_boxes_.size();
  }

  // Calls `visit(i, j, m)` for each pair the overlap index offers
  // (overlaps_suffice must have run), with its motion cost m.
  template <class Visit>
  void for_each_offered_pair(Visit&& visit) {
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      const TravelDirection dir = travel_direction(tracks_[i], delta_t_);
      det_pairs_.for_each_column(track_boxes_[i], [&](std::size_t j) {
        visit(i, j, motion_cost(dir, track_boxes_[i], det_boxes_[j], det_scores_[j], inertia_));
      });
    }
  }

  // The frame as the pass sees it.
  std::span<const Track> tracks() const { return tracks_; }
  std::span<const Tlwh> track_boxes() const { return track_boxes_; }
  std::span<const Tlwh> det_boxes() const { return det_boxes_; }
  std::span<const float> det_scores() const { return det_scores_; }
  std::uint64_t delta_t() const { return delta_t_; }
  float inertia() const { return inertia_; }
  float max_cost() const { return max_cost_; }

  // Working storage an extension may reuse within the frame.
  CostMatrix& cost() { return cost_; }
  std::vector<CostCell>& cells() { return cells_; }
  OverlapPairs& det_pairs() { return det_pairs_; }

  // Passes that costed only overlapping pairs (for tests).
  std::uint64_t overlap_only_passes() const { return overlap_only_passes_; }
  void count_overlap_only_pass() { overlap_only_passes_ += 1; }

 private:
  std::span<const Track> tracks_;
  std::uint64_t delta_t_ = 0;
  float inertia_ = 0.0f;
  float max_cost_ = 0.0f;
  std::uint64_t overlap_only_passes_ = 0;
  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<Tlwh> track_boxes_;
  std::vector<Tlwh> det_boxes_;
  std::vector<float> det_scores_;
  CostMatrix iou_;
  CostMatrix bonus_;
  CostMatrix cost_;
  OverlapPairs det_pairs_;
  std::vector<CostCell> cells_;
};

}  // namespace kestrix::ocsort
