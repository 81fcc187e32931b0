#include "trackers/ocsort/tracker.h"

#include <algorithm>
#include <cmath>

#include "trackers/common/kalman_track.h"
#include "utils/errors.h"

namespace kestrix {

float clamp_unit(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;  // NaN included
}

OcSortTracker::OcSortTracker(const OcSortParams& params) : params_(params) {
  params_.inertia = clamp_unit(params.inertia);
}

void OcSortTracker::step(const std::vector<RawDetection>& dets, const OcSortExtras& extras,
                         std::vector<TrackRow>& rows) {
  const std::optional<CameraMotion> motion = effective_motion(extras.camera_motion);
  const std::optional<AppearanceCue>& appearance = extras.appearance;
  ensure(!appearance || appearance->embeddings.size() == dets.size(),
         "one embedding per detection");
  frame_count_ += 1;

  // 1. Predict every track one frame ahead, then move it (state and stored
  //    observations) into this frame's camera coordinates.
  for (ObsTrack& t : tracks_) {
    t.predict(kalman_filter_);
    if (motion) t.apply_camera_motion(*motion);
  }

  // 2. Pair tracks with detections: first by predicted box, then leftovers
  //    by their newest observation.
  associate(dets, appearance);

  // 3. Correct the matched tracks with their detection.
  for (const auto& [d, t] : pairs_) {
    tracks_[t].match(dets[d], d, frame_count_, params_.delta_t, kalman_filter_);
    if (appearance) append_embedding(tracks_[t].features, appearance->embeddings[d]);
  }

  // 4. Every unmatched detection starts a tentative track.
  for (const std::size_t d : unmatched_dets_) {
    const RawDetection& det = dets[d];
    std::optional<std::span<const float>> embedding;
    if (appearance) embedding = appearance->embeddings[d];
    ObsTrack& t = tracks_.emplace_back(ObsTrack::create(
        det.tlwh, det.class_id, next_id_, frame_count_, embedding, det.score,
        kalman_filter_.std_weight_position, kalman_filter_.std_weight_velocity));
    t.det_index = static_cast<std::int64_t>(d);
    next_id_ += 1;
  }

  // 5. Confirm tracks on a long enough streak of hits; delete tracks unseen
  //    for too long.
  for (ObsTrack& t : tracks_) {
    if (t.time_since_update == 0 && t.hit_streak >= params_.min_hits) t.state = ObsTrack::Confirmed;
    if (t.time_since_update > params_.max_age) t.state = ObsTrack::Deleted;
  }

  // 6. A tentative track must be matched in every frame until confirmed.
  for (const std::size_t t : unmatched_tracks_)
    if (tracks_[t].state == ObsTrack::Tentative) tracks_[t].state = ObsTrack::Deleted;

  // 7. Drop deleted tracks, keeping the order (ascending id) of the rest.
  std::erase_if(tracks_, [](const ObsTrack& t) { return t.state == ObsTrack::Deleted; });

  // 8. Report confirmed tracks that absorbed a detection in this frame.
  for (const ObsTrack& t : tracks_) {
    if (t.state == ObsTrack::Confirmed && t.time_since_update == 0)
      rows.push_back({t.track_id, t.tlwh, t.score, t.class_id, t.det_index});
  }
}

void OcSortTracker::associate(const std::vector<RawDetection>& dets,
                              const std::optional<AppearanceCue>& appearance) {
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

  track_boxes_.clear();
  for (const ObsTrack& t : tracks_) track_boxes_.push_back(t.tlwh);
  det_boxes_.clear();
  det_scores_.clear();
  for (const RawDetection& d : dets) {
    det_boxes_.push_back(d.tlwh);
    det_scores_.push_back(d.score);
  }

  // Motion cost: 1 - (IoU + direction bonus); negative for a near-perfect
  // pair that continues the track's direction.
  iou_batch(track_boxes_, det_boxes_, iou_);
  ocm_angle_bonus(tracks_, det_boxes_, det_scores_, params_.delta_t, params_.inertia, bonus_);
  cost_.resize(tracks_.size(), dets.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i)
    for (std::size_t j = 0; j < dets.size(); ++j) cost_(i, j) = 1.0f - (iou_(i, j) + bonus_(i, j));
  if (appearance) blend_appearance(dets, *appearance);

  // First pass on the predicted boxes.
  greedy_match(cost_, 1.0f - params_.iou_threshold, first_pass_);
  for (const auto& [t, d] : first_pass_.matches) pairs_.emplace_back(d, t);
  unmatched_tracks_.assign(first_pass_.unmatched_rows.begin(), first_pass_.unmatched_rows.end());
  unmatched_dets_.assign(first_pass_.unmatched_cols.begin(), first_pass_.unmatched_cols.end());

  // Second pass: leftover tracks by their newest real observation.
  last_observation_rematch(tracks_, det_boxes_, pairs_, unmatched_dets_, unmatched_tracks_,
                           params_.iou_threshold, rematch_scratch_);
}

void OcSortTracker::blend_appearance(const std::vector<RawDetection>& dets,
                                     const AppearanceCue& cue) {
  // Where a track's gallery is close enough to a detection's embedding, the
  // cost leans on appearance in proportion to the detection's score.
  track_ids_.clear();
  for (const ObsTrack& t : tracks_) track_ids_.push_back(t.track_id);
  cue.gallery.distance(cue.embeddings, track_ids_, appearance_);
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    for (std::size_t j = 0; j < dets.size(); ++j) {
      const float dist = appearance_(i, j);
      if (dist > cue.max_cosine_distance || std::isnan(dist)) continue;
      const float m = cost_(i, j);
      const float alpha = cue.appearance_weight * dets[j].score;
      cost_(i, j) = (0.5f * dist) * alpha + m * (1.0f - alpha);
    }
  }
}

}  // namespace kestrix
