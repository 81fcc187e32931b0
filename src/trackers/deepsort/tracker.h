// DeepSORT: appearance galleries gated by the motion model, a matching
// cascade that serves recently seen tracks first, then IoU matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "trackers/common/records.h"
#include "trackers/common/track_table.h"
#include "trackers/common/track_ids.h"
#include "trackers/common/gallery.h"
#include "trackers/deepsort/track.h"
#include "utils/assignment.h"
#include "utils/geometry.h"
#include "utils/kalman.h"

namespace kestrix::deepsort {

struct Params {
  std::uint64_t max_age = 70;        // misses a confirmed track survives
  std::uint64_t n_init = 3;          // hits that confirm a track
  float max_iou_distance = 0.7f;     // largest 1 - IoU accepted by the overlap stage
  float max_cosine_distance = 0.2f;  // largest appearance distance accepted by the cascade
  std::uint64_t nn_budget = 100;     // samples kept per track in the gallery
};

// Largest squared Mahalanobis distance of a detection to a confirmed track
// that still lets their appearance cost count (chi-square, 4 degrees of
// freedom, 95%).
inline constexpr float kGatingThreshold = 9.4877f;

// (y^T S^-1) y, left to right, every sum from +0.0.
float squared_mahalanobis(const Vec<4>& y, const Mat<4, 4>& s_inv);

class Tracker {
 public:
  explicit Tracker(const Params& params);

  // One frame. Throws InvalidInput, before changing anything, unless there is
  // exactly one embedding per detection.
  void update(const Frame& frame, std::vector<TrackRow>& rows);

  const std::vector<Track>& tracks() const { return tracks_; }
  const NearestNeighborDistanceMetric& metric() const { return metric_; }
  // Cascade levels matched on their acceptable cells only (for tests).
  std::uint64_t cell_levels() const { return cell_levels_; }
  std::uint64_t next_id() const { return next_id_; }
  // Every track, in list order (ascending id).
  void view(TrackTable& out) const {
    out.start(tracks_.size());
    for (const Track& t : tracks_) out.add(counted_entry(t, t.is_confirmed(), t.tlwh(), t.mean));
  }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(metric_, tracks_, next_id_);
    check_track_ids(ar, next_id_, tracks_);
  }

 private:
  using Match = std::pair<std::size_t, std::size_t>;  // (track position, detection index)

  void split_tracks();
  void matching_cascade(const Frame& frame);
  // The cost of one cascade level into level_cost_, or its cells that may
  // be accepted into level_cells_.
  void level_cost(const Frame& frame, bool cells_only, float threshold);
  // The literal reference paths, built only for the equivalence tests
  // (tests/reference/deepsort.cpp): the gated appearance cost of every
  // confirmed track and detection into cost_, and each level's cost taken
  // from it.
  void full_cost(const Frame& frame);
  void level_cost_literal();
  void overlap_stage(const Frame& frame);
  void feed_gallery();

  NearestNeighborDistanceMetric metric_;
  std::vector<Track> tracks_;
  std::uint64_t max_age_;
  std::uint64_t n_init_;
  KalmanFilter kalman_filter_;
  std::uint64_t next_id_ = 1;
  float max_iou_distance_;
  std::uint64_t cell_levels_ = 0;

  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<std::size_t> confirmed_;    // track positions, ascending
  std::vector<std::size_t> unconfirmed_;  // track positions, ascending
  std::vector<std::uint64_t> confirmed_ids_;
  std::vector<Xyah> measurements_;  // to_xyah of every detection
  CostMatrix cost_;                 // literal paths: full_cost()
  std::vector<std::size_t> by_level_;       // confirmed positions by time since update
  std::vector<std::size_t> level_rows_;     // rows of cost_ of one cascade level
  CostMatrix level_cost_;
  std::vector<CostCell> level_cells_;  // the level's cells that may be accepted
  std::vector<float> feature_norms_;   // l2 norm of every embedding
  MatchResult level_result_;
  std::vector<char> track_matched_;           // by track position
  std::vector<std::size_t> unmatched_dets_;   // ascending
  std::vector<std::size_t> candidates_;       // track positions of the overlap stage
  std::vector<Tlwh> candidate_boxes_;
  std::vector<Tlwh> leftover_boxes_;
  MatchResult overlap_result_;
  std::vector<Match> matches_;
  std::vector<std::size_t> unmatched_tracks_;
  std::vector<std::size_t> new_dets_;  // detections that start tracks, ascending
  std::vector<std::uint64_t> active_ids_;
};

}  // namespace kestrix::deepsort
