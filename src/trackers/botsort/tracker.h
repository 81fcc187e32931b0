// BoT-SORT: the byte cascade with a smoothed appearance per track that can
// lower the stage-1 cost of close pairs, and camera-motion compensation.
#pragma once

#include <cstdint>
#include <vector>

#include "trackers/botsort/track.h"
#include "trackers/bytetrack/track_lists.h"
#include "trackers/common/records.h"
#include "utils/assignment.h"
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
};

// BoT-SORT keeps ByteTrack's state and runs the same cascade on its own
// track type.
class Tracker : public bytetrack::TrackLists<Track> {
 public:
  explicit Tracker(const Params& params) : params_(params) {}

  // One frame: check, split, predict and compensate, score, run the cascade,
  // report. Throws InvalidInput, before any change, when a non-empty
  // embedding list does not hold one embedding per detection.
  void update(const Frame& frame, std::vector<TrackRow>& rows);

 private:
  // Stage-1 matching of the pool against the high detections into
  // scratch_.first.
  void match_first_stage(bool with_embeddings);
  // The stage-1 cost of one pair: d_iou, lowered to the appearance distance
  // for a pair close in box and appearance.
  float appearance_cost(float d_iou, std::span<const float> feature, float feature_norm,
                        std::size_t c) const;

  Params params_;
  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<float> high_norms_;
  CostMatrix cost_;
  std::vector<CostCell> cells_;  // the stage-1 pairs that may be accepted
  OverlapPairs pairs_;           // over the high detections' boxes
};

}  // namespace kestrix::botsort
