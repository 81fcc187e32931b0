// ByteTrack: the byte cascade on box overlap, with tracks keeping the class
// of the detection that started them.
#pragma once

#include <cstdint>
#include <vector>

#include "trackers/bytetrack/track.h"
#include "trackers/common/byte_cascade.h"
#include "trackers/common/records.h"
#include "trackers/common/track_ids.h"
#include "utils/kalman.h"

namespace kestrix::bytetrack {

struct Params {
  float track_thresh = 0.5f;         // least score of a high detection
  std::uint64_t track_buffer = 30;   // frames a lost track waits to be found again
  float match_thresh = 0.8f;         // largest stage-1 cost (1 - IoU)
  float det_thresh = 0.6f;           // least score that starts a track
  float second_match_thresh = 0.5f;  // largest stage-2 cost (1 - IoU)
  // Costs every track x detection pair instead of only the overlapping ones:
  // the reference path for checking the shortcut (same rows); not exposed
  // to Python.
  bool literal_association = false;
};

class Tracker {
 public:
  explicit Tracker(const Params& params) : params_(params) {}

  // One frame: split, predict, score, run the cascade, report.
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
  CascadeScratch<Track> scratch_;
};

}  // namespace kestrix::bytetrack
