// OC-SORT: Kalman-predicted boxes matched greedily by IoU plus a bonus for
// continuing a track's direction, a second pass on each leftover track's
// newest observation, and a re-update along a virtual path for tracks found
// again after missed frames.
//
// The frame step takes optional extras (camera motion, appearance against a
// gallery) so that the appearance tracker runs this very step; without
// extras it is plain OC-SORT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "trackers/ocsort/association.h"
#include "trackers/ocsort/track.h"
#include "trackers/common/records.h"
#include "trackers/common/track_table.h"
#include "trackers/common/track_ids.h"
#include "trackers/common/gallery.h"
#include "utils/assignment.h"
#include "utils/kalman.h"
#include "utils/overlap_index.h"

namespace kestrix::ocsort {

struct Params {
  std::uint64_t max_age = 30;  // frames a track may go without a detection
  std::uint64_t min_hits = 3;  // consecutive hits needed to confirm a track
  float iou_threshold = 0.3f;  // least overlap of a track-detection pair
  std::uint64_t delta_t = 3;   // observation span of the direction estimate
  float inertia = 0.2f;        // weight of the direction bonus, clamped to [0, 1]
  // Tests only: cost every track-detection pair even where only overlapping
  // pairs can match.
  bool literal_association = false;
};

// Clamps into [0, 1]; NaN stays NaN.
float clamp_unit(float x);

// Appearance evidence for one frame: the frame's embeddings (one per
// detection) compared with a gallery of the tracks' past embeddings.
struct AppearanceCue {
  const EmbeddingList& embeddings;
  const NearestNeighborDistanceMetric& gallery;
  float appearance_weight;    // in [0, 1] or NaN
  float max_cosine_distance;  // appearance farther than this is ignored
};

// What a frame may add to plain OC-SORT.
struct Extras {
  std::optional<CameraMotion> camera_motion;  // absent or identity: none
  std::optional<AppearanceCue> appearance;    // absent: motion only
};

class Tracker {
 public:
  explicit Tracker(const Params& params);

  // One frame of plain OC-SORT.
  void update(const Frame& frame, std::vector<TrackRow>& rows) {
    step(frame.detections, {}, rows);
  }

  // One frame: predict (and follow the camera), associate, correct, start,
  // confirm, delete, report. With appearance, matched and new tracks keep
  // this frame's embedding in their `features`.
  void step(const std::vector<RawDetection>& dets, const Extras& extras,
            std::vector<TrackRow>& rows);

  const std::vector<Track>& tracks() const { return tracks_; }
  std::vector<Track>& tracks() { return tracks_; }
  std::uint64_t next_id() const { return next_id_; }
  // Every track, in list order (ascending id).
  void view(TrackTable& out) const {
    out.start(tracks_.size());
    for (const Track& t : tracks_)
      out.add(counted_entry(t, t.state == Track::Confirmed, t.tlwh, t.kalman.mean));
  }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(tracks_, next_id_, frame_count_);
    check_track_ids(ar, next_id_, tracks_);
    for (const Track& t : tracks_) {
      ar.check(t.observations.fits(params_.delta_t), "observation history longer than delta_t");
      // The newest observation is from the track's last match, time_since_update
      // frames ago; a longer gap would have deleted the track. This also bounds
      // the virtual path walked when the track is found again.
      ar.check(t.time_since_update <= params_.max_age &&
                   t.observations.back().frame <= frame_count_ &&
                   frame_count_ - t.observations.back().frame == t.time_since_update,
               "track's newest observation disagrees with the frame count");
    }
  }

  // How often each pass costed only the overlapping pairs and the rows and
  // columns of boxes that are not tame (for tests).
  std::uint64_t overlap_only_first_passes() const { return overlap_only_first_passes_; }
  std::uint64_t overlap_only_rematches() const { return rematch_scratch_.overlap_only_runs; }
  // First passes that costed overlapping pairs and pairs of close appearance
  // only (for tests).
  std::uint64_t close_appearance_first_passes() const { return close_appearance_first_passes_; }

 private:
  void associate(const std::vector<RawDetection>& dets,
                 const std::optional<AppearanceCue>& appearance);
  void first_pass_dense(const std::vector<RawDetection>& dets,
                        const std::optional<AppearanceCue>& appearance, float max_cost);
  // True when no track whose box does not overlap a detection with this
  // score can pair with it at a cost of max_cost or less.
  bool beyond_reach_apart(float score, const std::optional<AppearanceCue>& appearance,
                          float max_cost) const;
  // Whether the first pass may cost only the pairs det_pairs_ offers; builds
  // det_pairs_ for first_pass_overlapping.
  bool only_overlaps_can_match(const std::optional<AppearanceCue>& appearance, float max_cost);
  void first_pass_overlapping(const std::optional<AppearanceCue>& appearance, float max_cost);
  void blend_appearance(const std::vector<RawDetection>& dets, const AppearanceCue& cue);
  bool only_close_appearance_can_blend(const AppearanceCue& cue, float max_cost);
  void first_pass_close_appearance(const AppearanceCue& cue, float max_cost);

  Params params_;
  KalmanFilter kalman_filter_;
  std::vector<Track> tracks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t frame_count_ = 0;
  std::uint64_t overlap_only_first_passes_ = 0;
  std::uint64_t close_appearance_first_passes_ = 0;

  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<Tlwh> track_boxes_;
  std::vector<Tlwh> det_boxes_;
  std::vector<float> det_scores_;
  std::vector<std::uint64_t> track_ids_;
  CostMatrix iou_;
  CostMatrix bonus_;
  CostMatrix cost_;
  CostMatrix appearance_;
  MatchResult first_pass_;
  OverlapPairs det_pairs_;         // detection boxes, for the pairs that need a cost
  std::vector<CostCell> cells_;    // first-pass costs of the overlapping pairs
  std::vector<float> feature_norms_;
  std::vector<std::size_t> costed_;  // per detection: 1 + the last row that costed it
  RematchScratch rematch_scratch_;
  std::vector<DetTrackPair> pairs_;
  std::vector<std::size_t> unmatched_dets_;
  std::vector<std::size_t> unmatched_tracks_;
};

}  // namespace kestrix::ocsort
