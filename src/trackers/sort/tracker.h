// SORT: Kalman-predicted boxes matched greedily by IoU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trackers/common/records.h"
#include "trackers/common/track_ids.h"
#include "utils/archive.h"
#include "utils/assignment.h"
#include "utils/kalman.h"

namespace kestrix::sort {

struct Params {
  std::uint64_t max_age = 1;   // frames a track may go without a detection
  std::uint64_t min_hits = 3;  // detections needed to confirm a track
  float iou_threshold = 0.3f;  // least IoU of a track-detection pair
};

struct Track {
  enum State : std::uint8_t { Tentative = 0, Confirmed = 1, Deleted = 2 };

  std::int64_t det_index;
  Tlwh tlwh;
  std::int64_t class_id;
  std::uint64_t track_id;
  std::uint64_t hits;
  std::uint64_t time_since_update;
  Mean mean;
  Covariance covariance;
  float score;
  State state;

  template <class Ar>
  void fields(Ar& ar) {
    ar(det_index, tlwh, class_id, track_id, hits, time_since_update, mean, covariance, score,
       enum_field(state, Confirmed));
  }
};

class Tracker {
 public:
  explicit Tracker(const Params& params) : params_(params) {}

  // One frame: predict, match, correct, start, confirm, delete, report.
  void update(const Frame& frame, std::vector<TrackRow>& rows);

  const std::vector<Track>& tracks() const { return tracks_; }
  std::uint64_t next_id() const { return next_id_; }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(tracks_, next_id_);
    check_track_ids(ar, next_id_, tracks_);
  }

 private:
  // The steps of one track: correct it with its detection, confirm or
  // delete it, report it.
  void correct(Track& t, const RawDetection& d, std::size_t di) const;
  void settle(Track& t) const;
  static void report(const Track& t, std::vector<TrackRow>& rows);

  static constexpr std::size_t kUnmatched = static_cast<std::size_t>(-1);

  Params params_;
  KalmanFilter kalman_filter_;
  std::vector<Track> tracks_;
  std::uint64_t next_id_ = 1;
  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<Tlwh> track_boxes_;
  std::vector<Tlwh> det_boxes_;
  MatchResult matches_;
  std::vector<std::size_t> matched_det_;  // per track: its detection, or kUnmatched
};

}  // namespace kestrix::sort
