// OC-SORT: Kalman-predicted boxes matched greedily by IoU plus a bonus for
// continuing a track's direction, a second pass on each leftover track's
// newest observation, and a re-update along a virtual path for tracks found
// again after missed frames.
//
// The frame step may follow the camera and hand its first pass to an
// extension (Deep OC-SORT weighs appearance in it); without them it is plain
// OC-SORT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "trackers/common/records.h"
#include "trackers/common/track_table.h"
#include "trackers/common/track_ids.h"
#include "trackers/ocsort/association.h"
#include "trackers/ocsort/first_pass.h"
#include "trackers/ocsort/track.h"
#include "utils/assignment.h"
#include "utils/kalman.h"

namespace kestrix::ocsort {

struct Params {
  std::uint64_t max_age = 30;  // frames a track may go without a detection
  std::uint64_t min_hits = 3;  // consecutive hits needed to confirm a track
  float iou_threshold = 0.3f;  // least overlap of a track-detection pair
  std::uint64_t delta_t = 3;   // observation span of the direction estimate
  float inertia = 0.2f;        // weight of the direction bonus, clamped to [0, 1]
};

// Clamps into [0, 1]; NaN stays NaN.
float clamp_unit(float x);

// Replaces the motion-only first pass of a frame (FirstPass::motion_only):
// fills `out` with the pass's matches of tracks (rows) to detections.
class FirstPassExtension {
 public:
  virtual void first_pass(FirstPass& pass, MatchResult& out) = 0;

 protected:
  ~FirstPassExtension() = default;
};

class Tracker {
 public:
  explicit Tracker(const Params& params);

  // One frame of plain OC-SORT.
  void update(const Frame& frame, std::vector<TrackRow>& rows) {
    step(frame.detections, std::nullopt, nullptr, rows);
  }

  // One frame: predict (and follow the camera), associate (the first pass by
  // `extension` where given), correct, start, confirm, delete, report.
  void step(const std::vector<RawDetection>& dets, const std::optional<CameraMotion>& camera_motion,
            FirstPassExtension* extension, std::vector<TrackRow>& rows);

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
      ar.check(t.time_since_update <= kMaxRestoredGap,
               "track's gap since its newest observation exceeds 2^24 frames");
      ar.check(t.time_since_update <= params_.max_age &&
                   t.observations.back().frame <= frame_count_ &&
                   frame_count_ - t.observations.back().frame == t.time_since_update,
               "track's newest observation disagrees with the frame count");
    }
  }

  // How often each pass costed only the overlapping pairs and the rows and
  // columns of boxes that are not tame (for tests).
  std::uint64_t overlap_only_first_passes() const { return first_pass_.overlap_only_passes(); }
  std::uint64_t overlap_only_rematches() const { return rematch_scratch_.overlap_only_runs; }

 private:
  void associate(const std::vector<RawDetection>& dets, FirstPassExtension* extension);

  Params params_;
  KalmanFilter kalman_filter_;
  std::vector<Track> tracks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t frame_count_ = 0;

  // Per-frame buffers, kept to avoid allocating every frame.
  FirstPass first_pass_;
  MatchResult first_matches_;
  RematchScratch rematch_scratch_;
  std::vector<DetTrackPair> pairs_;
  std::vector<std::size_t> unmatched_dets_;
  std::vector<std::size_t> unmatched_tracks_;
};

}  // namespace kestrix::ocsort
