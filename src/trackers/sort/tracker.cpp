#include "trackers/sort/tracker.h"

#include <algorithm>

namespace kestrix::sort {

void Tracker::correct(Track& t, const RawDetection& d, std::size_t di) const {
  kalman_filter_.update_in_place(t.mean, t.covariance, to_xyah(d.tlwh));
  t.tlwh = d.tlwh;
  t.score = d.score;
  t.class_id = d.class_id;
  t.hits += 1;
  t.time_since_update = 0;
  t.det_index = static_cast<std::int64_t>(di);
}

void Tracker::settle(Track& t) const {
  if (t.time_since_update == 0 && t.hits >= params_.min_hits) t.state = Track::Confirmed;
  if (t.time_since_update > params_.max_age) t.state = Track::Deleted;
}

void Tracker::report(const Track& t, std::vector<TrackRow>& rows) {
  if (t.state == Track::Confirmed && t.time_since_update == 0)
    append_row(rows, t.track_id, t.tlwh, t.score, t.class_id, t.det_index);
}

void Tracker::update(const Frame& frame, std::vector<TrackRow>& rows) {
  const std::vector<RawDetection>& dets = frame.detections;

  // 1. Predict every track one frame ahead.
  track_boxes_.clear();
  for (Track& t : tracks_) {
    kalman_filter_.predict_in_place(t.mean, t.covariance);
    t.time_since_update += 1;
    t.tlwh = to_tlwh(t.mean);
    track_boxes_.push_back(t.tlwh);
  }

  // 2. Pair predicted boxes with detections greedily by IoU.
  det_boxes_.clear();
  for (const RawDetection& d : dets) det_boxes_.push_back(d.tlwh);
  iou_match(track_boxes_, det_boxes_, 1.0f - params_.iou_threshold, matches_);

  // The detection matched to each track, if any: steps 3 to 7 then take
  // the tracks in order, one pass over their states.
  matched_det_.assign(tracks_.size(), kUnmatched);
  for (const auto& [ti, di] : matches_.matches) matched_det_[ti] = di;

  const std::size_t old_count = tracks_.size();
  std::size_t kept = 0;
  for (std::size_t ti = 0; ti < old_count; ++ti) {
    Track& t = tracks_[ti];
    // 3. Correct a matched track with its detection; it reports the
    //    detection's own box. 4. An unmatched track stays as predicted.
    if (matched_det_[ti] != kUnmatched) correct(t, dets[matched_det_[ti]], matched_det_[ti]);
    // 5. Confirm, or delete.
    settle(t);
    // 6. Drop a deleted track, keeping the order of the rest.
    if (t.state == Track::Deleted) continue;
    if (kept != ti) tracks_[kept] = std::move(t);
    // 7. Report a confirmed track matched in this frame.
    report(tracks_[kept], rows);
    ++kept;
  }
  tracks_.resize(kept);

  // 8. Unmatched detections start tentative tracks (5 and 7 as above).
  for (const std::size_t di : matches_.unmatched_cols) {
    const RawDetection& d = dets[di];
    const Gaussian g = kalman_filter_.initiate(to_xyah(d.tlwh));
    Track& t = tracks_.emplace_back(Track{static_cast<std::int64_t>(di), d.tlwh,
                                                   d.class_id, next_id_++, 1, 0, g.mean,
                                                   g.covariance, d.score, Track::Tentative});
    settle(t);
    report(t, rows);
  }
}

}  // namespace kestrix::sort
