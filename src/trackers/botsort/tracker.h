// BoT-SORT: the byte cascade with a smoothed appearance per track that can
// lower the stage-1 cost of close pairs, and camera-motion compensation.
#pragma once

#include <cstdint>
#include <vector>

#include "trackers/botsort/track.h"
#include "trackers/common/byte_cascade.h"
#include "trackers/common/records.h"
#include "trackers/common/track_ids.h"
#include "utils/kalman.h"
#include "utils/overlap_index.h"

namespace kestrix::botsort {

struct Params {
  float track_thresh = 0.5f;         // least score of a high detection
  std::uint64_t track_buffer = 30;   // frames a lost track waits to be found again
  float match_thresh = 0.8f;         // largest stage-1 cost
  float det_thresh = 0.6f;           // least score that starts a track
  float second_match_thresh = 0.5f;  // largest stage-2 cost (1 - IoU)
  float proximity_thresh = 0.5f;     // largest 1 - IoU at which appearance counts
  float appearance_thresh = 0.25f;   // largest appearance distance that counts
  // Costs every track x detection pair instead of only the overlapping ones:
  // the reference path for checking the shortcut (same rows); not exposed
  // to Python.
  bool literal_association = false;
};

class Tracker {
 public:
  explicit Tracker(const Params& params) : params_(params) {}

  // One frame: check, split, predict and compensate, score, run the cascade,
  // report. Throws InvalidInput, before any change, when a non-empty
  // embedding list does not hold one embedding per detection.
  void update(const Frame& frame, std::vector<TrackRow>& rows);

  const std::vector<Track>& tracked_tracks() const { return tracked_tracks_; }
  const std::vector<Track>& lost_tracks() const { return lost_tracks_; }
  std::uint64_t frame_count() const { return frame_count_; }
  std::uint64_t next_id() const { return next_id_; }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(tracked_tracks_, lost_tracks_, frame_count_, next_id_);
    check_track_ids(ar, next_id_, tracked_tracks_, lost_tracks_);
    ar.check(lists_agree(tracked_tracks_, lost_tracks_), "track status disagrees with its list");
  }

 private:
  // Stage-1 matching of the pool against the high detections into
  // scratch_.first.
  void match_first_stage(bool with_embeddings);
  // The stage-1 cost of one pair: d_iou, lowered to the appearance distance
  // for a pair close in box and appearance.
  float appearance_cost(float d_iou, std::span<const float> feature, float feature_norm,
                        std::size_t c) const;

  Params params_;
  KalmanFilter kalman_filter_;
  std::vector<Track> tracked_tracks_;
  std::vector<Track> lost_tracks_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t next_id_ = 1;
  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<Detection> high_;
  std::vector<Detection> low_;
  std::vector<Track> pool_;
  std::vector<Tlwh> pool_boxes_;
  std::vector<Tlwh> high_boxes_;
  std::vector<float> high_norms_;
  CostMatrix cost_;
  std::vector<CostCell> cells_;  // the stage-1 pairs that may be accepted
  OverlapPairs pairs_;           // over the high detections' boxes
  CascadeScratch<Track> scratch_;
};

}  // namespace kestrix::botsort
