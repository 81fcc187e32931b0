#include "trackers/sort/tracker.h"

#include <algorithm>

namespace kestrix {

void SortTracker::update(const Frame& frame, std::vector<TrackRow>& rows) {
  const std::vector<RawDetection>& dets = frame.detections;

  // 1. Predict every track one frame ahead.
  for (SortTrack& t : tracks_) {
    kalman_filter_.predict_in_place(t.mean, t.covariance);
    t.time_since_update += 1;
    t.tlwh = to_tlwh(t.mean);
  }

  // 2. Pair predicted boxes with detections greedily by IoU.
  track_boxes_.clear();
  for (const SortTrack& t : tracks_) track_boxes_.push_back(t.tlwh);
  det_boxes_.clear();
  for (const RawDetection& d : dets) det_boxes_.push_back(d.tlwh);
  iou_match(track_boxes_, det_boxes_, 1.0f - params_.iou_threshold, matches_);

  // 3. Correct matched tracks with their detection; the track reports the
  //    detection's own box.
  for (const auto& [ti, di] : matches_.matches) {
    SortTrack& t = tracks_[ti];
    const RawDetection& d = dets[di];
    kalman_filter_.update_in_place(t.mean, t.covariance, to_xyah(d.tlwh));
    t.tlwh = d.tlwh;
    t.score = d.score;
    t.class_id = d.class_id;
    t.hits += 1;
    t.time_since_update = 0;
    t.det_index = static_cast<std::int64_t>(di);
  }

  // 4. Unmatched tracks stay as predicted. 5. Unmatched detections start
  //    tentative tracks.
  for (const std::size_t di : matches_.unmatched_cols) {
    const RawDetection& d = dets[di];
    const Gaussian g = kalman_filter_.initiate(to_xyah(d.tlwh));
    tracks_.push_back({static_cast<std::int64_t>(di), d.tlwh, d.class_id, next_id_++, 1, 0,
                       g.mean, g.covariance, d.score, SortTrack::Tentative});
  }

  // 6. Confirm tracks with enough hits; delete tracks unseen for too long.
  for (SortTrack& t : tracks_) {
    if (t.time_since_update == 0 && t.hits >= params_.min_hits) t.state = SortTrack::Confirmed;
    if (t.time_since_update > params_.max_age) t.state = SortTrack::Deleted;
  }

  // 7. Drop deleted tracks, keeping the order of the rest.
  std::erase_if(tracks_, [](const SortTrack& t) { return t.state == SortTrack::Deleted; });

  // 8. Report confirmed tracks matched in this frame.
  for (const SortTrack& t : tracks_) {
    if (t.state == SortTrack::Confirmed && t.time_since_update == 0)
      rows.push_back({t.track_id, t.tlwh, t.score, t.class_id, t.det_index});
  }
}

}  // namespace kestrix
