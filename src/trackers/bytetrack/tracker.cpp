#include "trackers/bytetrack/tracker.h"

namespace kestrix::bytetrack {

void Tracker::update(const Frame& frame, std::vector<TrackRow>& rows) {
  const std::vector<RawDetection>& dets = frame.detections;

  // 1. A new frame.
  frame_count_ += 1;

  // 2. Split the detections by score: confident ones may continue or start
  //    tracks, the rest (NaN scores included) can only keep tracks alive.
  high_.clear();
  low_.clear();
  for (std::size_t i = 0; i < dets.size(); ++i) {
    const RawDetection& d = dets[i];
    Track::detection(d, static_cast<std::int64_t>(i),
                      (d.score >= params_.track_thresh ? high_ : low_).emplace_back());
  }

  // 3. Predict every track into this frame.
  predict_tracks(tracked_tracks_, lost_tracks_, kalman_filter_);

  // 4. One pool: tracked tracks, then lost ones.
  const std::size_t tracked_count = build_pool(tracked_tracks_, lost_tracks_, pool_);

  // 5. Stage 1 on 1 - IoU of predicted boxes against the high detections.
  //    Below a match_thresh of 1 only overlapping pairs can be accepted (any
  //    other costs exactly 1), so iou_match costs only those when the boxes
  //    are tame and the cost matrix otherwise.
  pool_boxes_.clear();
  for (const Track& t : pool_) pool_boxes_.push_back(t.tlwh);
  high_boxes_.clear();
  for (const Detection& d : high_) high_boxes_.push_back(d.tlwh);
  MatchResult& first = scratch_.first;
  iou_match(pool_boxes_, high_boxes_, params_.match_thresh, first);

  // 6. Associate; the cascade hands back the new tracked and lost lists.
  const CascadeParams cascade{params_.match_thresh, params_.second_match_thresh,
                              params_.det_thresh, params_.track_buffer};
  run_cascade_matched<Track>(pool_, tracked_count, high_, low_, first, cascade, frame_count_,
                              kalman_filter_, next_id_, tracked_tracks_, lost_tracks_, scratch_);

  // 7. Report every tracked track: each absorbed or started from a detection
  //    in this frame, with that detection's box, score and index.
  for (const Track& t : tracked_tracks_)
    append_row(rows, t.track_id, t.tlwh, t.score, t.class_id, t.det_index);
}

}  // namespace kestrix::bytetrack
