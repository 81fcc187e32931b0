#include "trackers/ocsort/tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trackers/common/kalman_track.h"
#include "utils/errors.h"

namespace kestrix::ocsort {

float clamp_unit(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;  // NaN included
}

Tracker::Tracker(const Params& params) : params_(params) {
  params_.inertia = clamp_unit(params.inertia);
}

void Tracker::step(const std::vector<RawDetection>& dets,
                   const std::optional<CameraMotion>& camera_motion,
                   FirstPassExtension* extension, std::vector<TrackRow>& rows) {
  const std::optional<CameraMotion> motion = effective_motion(camera_motion);
  frame_count_ += 1;

  // 1. Predict every track one frame ahead, then move it (state and stored
  //    observations) into this frame's camera coordinates.
  for (Track& t : tracks_) {
    t.predict(kalman_filter_);
    if (motion) t.apply_camera_motion(*motion);
  }

  // 2. Pair tracks with detections: first by predicted box, then leftovers
  //    by their newest observation.
  associate(dets, extension);

  // 3. Correct the matched tracks with their detection.
  for (const auto& [d, t] : pairs_)
    tracks_[t].match(dets[d], d, frame_count_, params_.delta_t, kalman_filter_);

  // 4. Every unmatched detection starts a tentative track.
  for (const std::size_t d : unmatched_dets_) {
    const RawDetection& det = dets[d];
    Track& t = tracks_.emplace_back(Track::create(
        det.tlwh, det.class_id, next_id_, frame_count_, det.score,
        kalman_filter_.std_weight_position, kalman_filter_.std_weight_velocity));
    t.det_index = static_cast<std::int64_t>(d);
    next_id_ += 1;
  }

  // 5. Confirm tracks on a long enough streak of hits; delete tracks unseen
  //    for too long.
  for (Track& t : tracks_) {
    if (t.time_since_update == 0 && t.hit_streak >= params_.min_hits) t.state = Track::Confirmed;
    if (t.time_since_update > params_.max_age) t.state = Track::Deleted;
  }

  // 6. A tentative track must be matched in every frame until confirmed.
  for (const std::size_t t : unmatched_tracks_)
    if (tracks_[t].state == Track::Tentative) tracks_[t].state = Track::Deleted;

  // 7. Drop deleted tracks, keeping the order (ascending id) of the rest.
  std::erase_if(tracks_, [](const Track& t) { return t.state == Track::Deleted; });

  // 8. Report confirmed tracks that absorbed a detection in this frame.
  for (const Track& t : tracks_) {
    if (t.state == Track::Confirmed && t.time_since_update == 0)
      append_row(rows, t.track_id, t.tlwh, t.score, t.class_id, t.det_index);
  }
}

void Tracker::associate(const std::vector<RawDetection>& dets, FirstPassExtension* extension) {
  pairs_.clear();
  unmatched_dets_.clear();
  unmatched_tracks_.clear();
  if (tracks_.empty()) {
    for (std::size_t d = 0; d < dets.size(); ++d) unmatched_dets_.push_back(d);
    return;
  }
  if (dets.empty()) {
    for (std::size_t t = 0; t < tracks_.size(); ++t) unmatched_tracks_.push_back(t);
    return;
  }

  // First pass on the predicted boxes, greedy on the motion cost, or as the
  // extension weighs the pairs.
  first_pass_.begin(tracks_, dets, params_.delta_t, params_.inertia,
                    1.0f - params_.iou_threshold);
  if (extension)
    extension->first_pass(first_pass_, first_matches_);
  else
    first_pass_.motion_only(first_matches_);
  for (const auto& [t, d] : first_matches_.matches) pairs_.emplace_back(d, t);
  unmatched_tracks_.assign(first_matches_.unmatched_rows.begin(),
                           first_matches_.unmatched_rows.end());
  unmatched_dets_.assign(first_matches_.unmatched_cols.begin(),
                         first_matches_.unmatched_cols.end());

  // Second pass: leftover tracks by their newest real observation.
  last_observation_rematch(tracks_, first_pass_.det_boxes(), pairs_, unmatched_dets_,
                           unmatched_tracks_, params_.iou_threshold, rematch_scratch_);
}

}  // namespace kestrix::ocsort
