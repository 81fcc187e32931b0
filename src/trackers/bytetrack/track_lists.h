// The state of a byte-cascade tracker (ByteTrack, and BoT-SORT on it): the
// tracked and lost lists, the frame count and the next id, with the
// per-frame buffers of the cascade, for any track type of the cascade.
#pragma once

#include <cstdint>
#include <vector>

#include "trackers/common/byte_cascade.h"
#include "trackers/common/records.h"
#include "trackers/common/track_ids.h"
#include "utils/kalman.h"

namespace kestrix::bytetrack {

template <class T>
class TrackLists {
 public:
  const std::vector<T>& tracked_tracks() const { return tracked_tracks_; }
  const std::vector<T>& lost_tracks() const { return lost_tracks_; }
  std::uint64_t frame_count() const { return frame_count_; }
  std::uint64_t next_id() const { return next_id_; }
  // Every track: the tracked list, then the lost one.
  void view(TrackTable& out) const { view_cascade(tracked_tracks_, lost_tracks_, frame_count_, out); }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(tracked_tracks_, lost_tracks_, frame_count_, next_id_);
    check_track_ids(ar, next_id_, tracked_tracks_, lost_tracks_);
    ar.check(lists_agree(tracked_tracks_, lost_tracks_), "track status disagrees with its list");
  }

 protected:
  KalmanFilter kalman_filter_;
  std::vector<T> tracked_tracks_;
  std::vector<T> lost_tracks_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t next_id_ = 1;
  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<typename T::Detection> high_;
  std::vector<typename T::Detection> low_;
  std::vector<T> pool_;
  std::vector<Tlwh> pool_boxes_;
  std::vector<Tlwh> high_boxes_;
  CascadeScratch<T> scratch_;
};

}  // namespace kestrix::bytetrack
