#include "trackers/botsort/tracker.h"

#include "trackers/common/kalman_track.h"
#include "utils/errors.h"
#include "utils/features.h"
#include "utils/ieee.h"

namespace kestrix::botsort {

void BotSortTracker::update(const Frame& frame, std::vector<TrackRow>& rows) {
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
    Detection det{static_cast<std::int64_t>(i), std::nullopt, d.tlwh, d.class_id, d.score};
    if (with_embeddings) det.embedding = embeddings[i];
    (d.score >= params_.track_thresh ? high_ : low_).push_back(det);
  }

  // 5. Predict every track into this frame and move it, lost ones too, into
  //    this frame's camera coordinates.
  predict_tracks(tracked_tracks_, lost_tracks_, kalman_filter_, [&](BotTrack& t) {
    if (motion) t.tlwh = t.apply_camera_motion(*motion);
  });

  // 6. One pool: tracked tracks, then lost ones.
  const std::size_t tracked_count = build_pool(tracked_tracks_, lost_tracks_, pool_);

  // 7. Stage-1 cost: box overlap, lowered by appearance for close pairs.
  first_stage_cost(with_embeddings);

  // 8. Associate; the cascade hands back the new tracked and lost lists.
  const CascadeParams cascade{params_.match_thresh, params_.second_match_thresh,
                              params_.det_thresh, params_.track_buffer};
  run_cascade<BotTrack>(pool_, tracked_count, high_, low_, cost_, cascade, frame_count_,
                        kalman_filter_, next_id_, tracked_tracks_, lost_tracks_, scratch_);

  // 9. Report every tracked track: each absorbed or started from a detection
  //    in this frame, with that detection's box, score, class and index.
  for (const BotTrack& t : tracked_tracks_)
    rows.push_back({t.track_id, t.tlwh, t.score, t.class_id, t.det_index});
}

void BotSortTracker::first_stage_cost(bool with_embeddings) {
  // d_iou = 1 - IoU (1 where the union is not positive) for every pair.
  pool_boxes_.clear();
  for (const BotTrack& t : pool_) pool_boxes_.push_back(t.tlwh);
  high_boxes_.clear();
  for (const Detection& d : high_) high_boxes_.push_back(d.tlwh);
  iou_cost_matrix(pool_boxes_, high_boxes_, cost_);
  if (!with_embeddings) return;

  // A pair close in box (d_iou <= proximity_thresh) and in appearance
  // (d_app <= appearance_thresh) may take its appearance distance as cost;
  // appearance never raises a cost above d_iou.
  high_norms_.clear();
  for (const Detection& d : high_) high_norms_.push_back(l2_norm(*d.embedding));
  for (std::size_t r = 0; r < pool_.size(); ++r) {
    const BotTrack& t = pool_[r];
    if (!t.feature) continue;
    const std::span<const float> feature = *t.feature;
    const float feature_norm = l2_norm(feature);
    for (std::size_t c = 0; c < high_.size(); ++c) {
      const float d_iou = cost_(r, c);
      const float similarity =
          cosine_similarity(feature, feature_norm, *high_[c].embedding, high_norms_[c]);
      float d_app = 1.0f - similarity;
      if (d_app < 0.0f || d_app != d_app) d_app = 0.0f;
      const bool close = !(d_iou > params_.proximity_thresh) &&
                         !(d_app > params_.appearance_thresh);
      const float candidate = close ? d_app : 1.0f;
      cost_(r, c) = min_num(d_iou, candidate);
    }
  }
}

}  // namespace kestrix::botsort
