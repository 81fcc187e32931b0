#include "trackers/ocsort/tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trackers/common/kalman_track.h"
#include "utils/errors.h"
#include "utils/features.h"

namespace kestrix::ocsort {

float clamp_unit(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;  // NaN included
}

Tracker::Tracker(const Params& params) : params_(params) {
  params_.inertia = clamp_unit(params.inertia);
  rematch_scratch_.literal = params.literal_association;
}

void Tracker::step(const std::vector<RawDetection>& dets, const Extras& extras,
                         std::vector<TrackRow>& rows) {
  const std::optional<CameraMotion> motion = effective_motion(extras.camera_motion);
  const std::optional<AppearanceCue>& appearance = extras.appearance;
  ensure(!appearance || appearance->embeddings.size() == dets.size(),
         "one embedding per detection");
  frame_count_ += 1;

  // 1. Predict every track one frame ahead, then move it (state and stored
  //    observations) into this frame's camera coordinates.
  for (Track& t : tracks_) {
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
    Track& t = tracks_.emplace_back(Track::create(
        det.tlwh, det.class_id, next_id_, frame_count_, embedding, det.score,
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

void Tracker::associate(const std::vector<RawDetection>& dets,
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
  for (const Track& t : tracks_) track_boxes_.push_back(t.tlwh);
  det_boxes_.clear();
  det_scores_.clear();
  for (const RawDetection& d : dets) {
    det_boxes_.push_back(d.tlwh);
    det_scores_.push_back(d.score);
  }

  // First pass on the predicted boxes, greedy on the motion cost
  // 1 - (IoU + direction bonus), appearance blended in where given. Only
  // overlapping pairs are costed when no other pair can be accepted.
  const float max_cost = 1.0f - params_.iou_threshold;
  if (only_overlaps_can_match(appearance, max_cost)) {
    first_pass_overlapping(appearance, max_cost);
    overlap_only_first_passes_ += 1;
  } else if (appearance && only_close_appearance_can_blend(*appearance, max_cost)) {
    first_pass_close_appearance(*appearance, max_cost);
    close_appearance_first_passes_ += 1;
  } else {
    first_pass_dense(dets, appearance, max_cost);
  }
  for (const auto& [t, d] : first_pass_.matches) pairs_.emplace_back(d, t);
  unmatched_tracks_.assign(first_pass_.unmatched_rows.begin(), first_pass_.unmatched_rows.end());
  unmatched_dets_.assign(first_pass_.unmatched_cols.begin(), first_pass_.unmatched_cols.end());

  // Second pass: leftover tracks by their newest real observation.
  last_observation_rematch(tracks_, det_boxes_, pairs_, unmatched_dets_, unmatched_tracks_,
                           params_.iou_threshold, rematch_scratch_);
}

namespace {

// The first-pass cost of a pair with motion cost m, appearance distance
// `dist` and detection score `score`: appearance counts, in proportion to
// the score, only when the track's gallery is close enough.
float blend(float m, float dist, float score, const AppearanceCue& cue) {
  if (dist > cue.max_cosine_distance || std::isnan(dist)) return m;
  const float alpha = cue.appearance_weight * score;
  return (0.5f * dist) * alpha + m * (1.0f - alpha);
}

}  // namespace

void Tracker::first_pass_dense(const std::vector<RawDetection>& dets,
                                     const std::optional<AppearanceCue>& appearance,
                                     float max_cost) {
  // Motion cost: 1 - (IoU + direction bonus); negative for a near-perfect
  // pair that continues the track's direction.
  iou_batch(track_boxes_, det_boxes_, iou_);
  ocm_angle_bonus(tracks_, det_boxes_, det_scores_, params_.delta_t, params_.inertia, bonus_);
  cost_.resize(tracks_.size(), dets.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i)
    for (std::size_t j = 0; j < dets.size(); ++j) cost_(i, j) = 1.0f - (iou_(i, j) + bonus_(i, j));
  if (appearance) blend_appearance(dets, *appearance);
  greedy_match(cost_, max_cost, first_pass_);
}

bool Tracker::beyond_reach_apart(float score,
                                       const std::optional<AppearanceCue>& appearance,
                                       float max_cost) const {
  // A pair without overlap has motion cost m = 1 - B with 0 <= B <= bound.
  const float lowest_m = 1.0f - angle_bonus_bound(score, params_.inertia);
  if (!(lowest_m > max_cost)) return false;
  // Appearance is blended only at distances <= max_cosine_distance, and
  // distances are never NaN nor below 0.
  if (!appearance || appearance->max_cosine_distance < 0.0f) return true;
  // With 0 <= alpha <= 1 the blend grows with the distance (>= 0) and with
  // m (>= lowest_m), so the pair costs at least this; NaN or out-of-range
  // alpha: no bound.
  const float alpha = appearance->appearance_weight * score;
  if (!(alpha >= 0.0f && alpha <= 1.0f)) return false;
  const float lowest_blend = (0.5f * 0.0f) * alpha + lowest_m * (1.0f - alpha);
  return lowest_blend > max_cost;
}

bool Tracker::only_overlaps_can_match(const std::optional<AppearanceCue>& appearance,
                                            float max_cost) {
  if (params_.literal_association) return false;
  // Tame boxes: a pair without positive overlap has IoU exactly 0, and with
  // a detection whose score bounds the cost (beyond_reach_apart) it cannot
  // be accepted. Every other row or column is costed in full; when that is
  // most of the frame, the dense pass is cheaper.
  det_pairs_.build(det_boxes_, [&](std::size_t j) {
    return !beyond_reach_apart(det_scores_[j], appearance, max_cost);
  });
  std::size_t full_rows = 0;
  for (const Tlwh& b : track_boxes_) full_rows += !tame_box(b);
  return 4 * det_pairs_.full_columns() <= det_boxes_.size() &&
         4 * full_rows <= track_boxes_.size();
}

void Tracker::first_pass_overlapping(const std::optional<AppearanceCue>& appearance,
                                           float max_cost) {
  // Every pair left out costs more than max_cost (only_overlaps_can_match),
  // so greedy on the pairs offered takes what greedy on the full matrix
  // takes.
  if (appearance) {
    feature_norms_.clear();
    for (std::size_t j = 0; j < det_boxes_.size(); ++j)
      feature_norms_.push_back(l2_norm(appearance->embeddings[j]));
  }
  cells_.clear();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const TravelDirection dir = travel_direction(tracks_[i], params_.delta_t);
    NearestNeighborDistanceMetric::Target gallery;
    if (appearance) gallery = appearance->gallery.target(tracks_[i].track_id);
    det_pairs_.for_each_column(track_boxes_[i], [&](std::size_t j) {
      const float b = angle_bonus(dir, det_boxes_[j], det_scores_[j], params_.inertia);
      float cost = 1.0f - (iou(track_boxes_[i], det_boxes_[j]) + b);
      if (appearance) {
        const float dist = appearance->gallery.distance_within(
            gallery, appearance->embeddings[j], feature_norms_[j], appearance->max_cosine_distance);
        cost = blend(cost, dist, det_scores_[j], *appearance);
      }
      if (!(cost > max_cost))  // NaN included: a bad row or column may give it
        cells_.push_back({cost, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    });
  }
  greedy_match_cells(tracks_.size(), det_boxes_.size(), cells_, max_cost, first_pass_);
}

void Tracker::blend_appearance(const std::vector<RawDetection>& dets,
                                     const AppearanceCue& cue) {
  // Where a track's gallery is close enough to a detection's embedding, the
  // cost leans on appearance in proportion to the detection's score.
  track_ids_.clear();
  for (const Track& t : tracks_) track_ids_.push_back(t.track_id);
  // blend() reads a distance only up to max_cosine_distance, so the fast
  // path may skip the scans that a bound proves to lie beyond it.
  if (params_.literal_association)
    cue.gallery.distance(cue.embeddings, track_ids_, appearance_);
  else
    cue.gallery.distance_within(cue.embeddings, track_ids_, cue.max_cosine_distance, appearance_);
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    for (std::size_t j = 0; j < dets.size(); ++j) {
      cost_(i, j) = blend(cost_(i, j), appearance_(i, j), dets[j].score, cue);
    }
  }
}

bool Tracker::only_close_appearance_can_blend(const AppearanceCue& cue, float max_cost) {
  // Without a bound the gallery scans every pair anyway: the dense pass.
  if (params_.literal_association || !(cue.max_cosine_distance < 1.0f)) return false;
  // Between tame boxes, a pair without positive overlap has IoU exactly 0
  // and costs its motion cost m = 1 - B (never NaN, 0 <= B <= the bound)
  // unless appearance is blended in, which needs a distance within
  // max_cosine_distance. Where the detection's score puts m alone beyond
  // max_cost, such a pair cannot be accepted; the rows and columns of boxes
  // that are not tame, and the columns of scores without that bound, are
  // costed in full. When that is most of the frame, the dense pass is cheaper.
  det_pairs_.build(det_boxes_, [&](std::size_t j) {
    return !(1.0f - angle_bonus_bound(det_scores_[j], params_.inertia) > max_cost);
  });
  std::size_t full_rows = 0;
  for (const Tlwh& b : track_boxes_) full_rows += !tame_box(b);
  return 4 * det_pairs_.full_columns() <= det_boxes_.size() &&
         4 * full_rows <= track_boxes_.size();
}

void Tracker::first_pass_close_appearance(const AppearanceCue& cue, float max_cost) {
  // Every pair that neither overlaps nor has a gallery distance within
  // max_cosine_distance costs some value above max_cost, never NaN
  // (only_close_appearance_can_blend): greedy on the other pairs, with the
  // pairs left out standing for such values, takes what greedy on the full
  // matrix takes. Distances the bound puts beyond max_cosine_distance are
  // never scanned.
  track_ids_.clear();
  for (const Track& t : tracks_) track_ids_.push_back(t.track_id);
  cue.gallery.distance_within(cue.embeddings, track_ids_, cue.max_cosine_distance, appearance_);
  costed_.assign(det_boxes_.size(), 0);
  cells_.clear();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const TravelDirection dir = travel_direction(tracks_[i], params_.delta_t);
    const auto cost = [&](std::size_t j) {
      costed_[j] = i + 1;
      const float b = angle_bonus(dir, det_boxes_[j], det_scores_[j], params_.inertia);
      const float m = 1.0f - (iou(track_boxes_[i], det_boxes_[j]) + b);
      const float c = blend(m, appearance_(i, j), det_scores_[j], cue);
      cells_.push_back({c, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    };
    det_pairs_.for_each_column(track_boxes_[i], cost);
    const std::span<const float> distances = appearance_.row(i);
    for (std::size_t j = 0; j < distances.size(); ++j)
      if (distances[j] <= cue.max_cosine_distance && costed_[j] != i + 1) cost(j);
  }
  greedy_match_cells(tracks_.size(), det_boxes_.size(), cells_, max_cost, first_pass_);
}

}  // namespace kestrix::ocsort
