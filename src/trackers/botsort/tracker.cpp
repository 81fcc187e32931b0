#include "trackers/botsort/tracker.h"

#include "trackers/common/kalman_track.h"
#include "utils/errors.h"
#include "utils/features.h"
#include "utils/ieee.h"
#include "utils/reference.h"

namespace kestrix::botsort {

void Tracker::update(const Frame& frame, std::vector<TrackRow>& rows) {
  const std::vector<RawDetection>& dets = frame.detections;
  const EmbeddingList& embeddings = frame.embeddings;

  // 1. Embeddings are all or nothing; refuse a partial list before changing
  //    anything.
  const bool with_embeddings = !embeddings.empty();
  if (with_embeddings && embeddings.size() != dets.size())
    throw InvalidInput("Number of detections and embeddings must match");

  // 2. Camera motion counts only when given and not the identity.
  const std::optional<CameraMotion> motion = effective_motion(frame.camera_motion);

  // 3. A new frame.
  frame_count_ += 1;

  // 4. Split the detections by score: confident ones may continue or start
  //    tracks, the rest (NaN scores included) can only keep tracks alive.
  high_.clear();
  low_.clear();
  for (std::size_t i = 0; i < dets.size(); ++i) {
    const RawDetection& d = dets[i];
    // Written in place (see append_row).
    Detection& det = (d.score >= params_.track_thresh ? high_ : low_).emplace_back();
    det.det_index = static_cast<std::int64_t>(i);
    det.embedding = with_embeddings ? std::optional(embeddings[i]) : std::nullopt;
    det.tlwh = d.tlwh;
    det.class_id = d.class_id;
    det.score = d.score;
  }

  // 5. Predict every track into this frame and move it, lost ones too, into
  //    this frame's camera coordinates.
  predict_tracks(tracked_tracks_, lost_tracks_, kalman_filter_, [&](Track& t) {
    if (motion) t.tlwh = t.apply_camera_motion(*motion);
  });

  // 6. One pool: tracked tracks, then lost ones.
  const std::size_t tracked_count = build_pool(tracked_tracks_, lost_tracks_, pool_);

  // 7. Stage 1 on box overlap, lowered by appearance for close pairs.
  match_first_stage(with_embeddings);

  // 8. Associate; the cascade hands back the new tracked and lost lists.
  const CascadeParams cascade{params_.match_thresh, params_.second_match_thresh,
                              params_.det_thresh, params_.track_buffer};
  run_cascade_matched<Track>(pool_, tracked_count, high_, low_, scratch_.first, cascade,
                                frame_count_, kalman_filter_, next_id_, tracked_tracks_,
                                lost_tracks_, scratch_);

  // 9. Report every tracked track: each absorbed or started from a detection
  //    in this frame, with that detection's box, score, class and index.
  for (const Track& t : tracked_tracks_)
    append_row(rows, t.track_id, t.tlwh, t.score, t.class_id, t.det_index);
}

void Tracker::match_first_stage(bool with_embeddings) {
  pool_boxes_.clear();
  for (const Track& t : pool_) pool_boxes_.push_back(t.tlwh);
  high_boxes_.clear();
  for (const Detection& d : high_) high_boxes_.push_back(d.tlwh);
  MatchResult& first = scratch_.first;

  // On box overlap alone the cost is d_iou = 1 - IoU (1 where the union is
  // not positive), and iou_match skips the pairs that cannot be accepted.
  if (!with_embeddings) {
    iou_match(pool_boxes_, high_boxes_, params_.match_thresh, first);
    return;
  }
  high_norms_.clear();
  for (const Detection& d : high_) high_norms_.push_back(l2_norm(*d.embedding));

  // With tame boxes a pair that does not overlap has d_iou exactly 1, above a
  // proximity_thresh below 1, so its cost is min(1, 1) = 1: never accepted
  // with a match_thresh below 1. So only overlapping pairs need costing,
  // and the rows and columns of boxes that are not tame. Any other case
  // (NaN thresholds included) costs every pair.
  const bool sparse = !reference::literal_paths() && params_.match_thresh < 1.0f &&
                      params_.proximity_thresh < 1.0f && !pool_.empty() && !high_.empty();
  if (!sparse) {
    iou_cost_matrix(pool_boxes_, high_boxes_, cost_);
    for (std::size_t r = 0; r < pool_.size(); ++r) {
      const Track& t = pool_[r];
      if (!t.feature) continue;
      const float feature_norm = l2_norm(*t.feature);
      for (std::size_t c = 0; c < high_.size(); ++c)
        cost_(r, c) = appearance_cost(cost_(r, c), *t.feature, feature_norm, c);
    }
    kestrix::match_first_stage(cost_, pool_.size(), high_.size(), params_.match_thresh, first);
    return;
  }
  pairs_.build(high_boxes_);
  cells_.clear();
  for (std::size_t r = 0; r < pool_.size(); ++r) {
    const Track& t = pool_[r];
    const float feature_norm = t.feature ? l2_norm(*t.feature) : 0.0f;
    pairs_.for_each_column(pool_boxes_[r], [&](std::size_t c) {
      float cost = iou_cost(pool_boxes_[r], high_boxes_[c]);
      if (t.feature) cost = appearance_cost(cost, *t.feature, feature_norm, c);
      if (!(cost > params_.match_thresh))  // NaN included
        cells_.push_back({cost, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
    });
  }
  match_first_stage_cells(cells_, pool_.size(), high_.size(), params_.match_thresh, first);
}

float Tracker::appearance_cost(float d_iou, std::span<const float> feature,
                                      float feature_norm, std::size_t c) const {
  // A pair close in box (d_iou <= proximity_thresh) and in appearance
  // (d_app <= appearance_thresh) may take its appearance distance as cost;
  // appearance never raises a cost above d_iou.
  const float similarity =
      cosine_similarity(feature, feature_norm, *high_[c].embedding, high_norms_[c]);
  float d_app = 1.0f - similarity;
  if (d_app < 0.0f || d_app != d_app) d_app = 0.0f;
  const bool close =
      !(d_iou > params_.proximity_thresh) && !(d_app > params_.appearance_thresh);
  const float candidate = close ? d_app : 1.0f;
  return min_num(d_iou, candidate);
}

}  // namespace kestrix::botsort
