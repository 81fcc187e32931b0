#include "trackers/tracktrack/tracker.h"

#include <algorithm>
#include <utility>

#include "trackers/common/kalman_track.h"
#include "trackers/tracktrack/cost.h"
#include "utils/overlap_index.h"
#include "utils/errors.h"
#include "utils/features.h"
#include "utils/reference.h"

namespace kestrix::tracktrack {
namespace {

// IoU with the union test of initialisation: 0 unless the union is positive.
float init_iou(const Tlwh& a, const Tlwh& b) {
  const Overlap o = overlap(a, b);
  return o.uni > 0.0f ? o.inter / o.uni : 0.0f;
}

}  // namespace

void Tracker::update_with_camera_motion(std::span<const RawDetection> detections,
                                           const EmbeddingList& embeddings,
                                           const std::optional<CameraMotion>& camera_motion,
                                           std::vector<TrackRow>& rows) {
  // 1. Refuse embeddings that do not pair up with the detections, before
  //    anything changes. The identity motion counts as none.
  if (!embeddings.empty() && embeddings.size() != detections.size())
    throw InvalidInput("Number of detections and embeddings must match");
  const bool with_embeddings = !embeddings.empty();
  const std::optional<CameraMotion> motion = effective_motion(camera_motion);

  // 2. Count the frame; take the detections in input order.
  frame_count_ += 1;
  dets_.clear();
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const RawDetection& raw = detections[i];
    Det d{std::nullopt, 0.0f, raw.tlwh, raw.class_id, raw.score};
    if (with_embeddings) {
      d.feature = embeddings[i];
      d.feature_norm = l2_norm(embeddings[i]);
    }
    dets_.push_back(d);
  }

  // 3. High-score detections first, then all others (NaN scores included),
  //    each in input order: the candidates of the first association.
  first_candidates_.clear();
  for (std::size_t i = 0; i < dets_.size(); ++i)
    if (dets_[i].score > params_.det_thresh) first_candidates_.push_back(i);
  const std::size_t n_high = first_candidates_.size();
  for (std::size_t i = 0; i < dets_.size(); ++i)
    if (!(dets_[i].score > params_.det_thresh)) first_candidates_.push_back(i);

  // 4. Pool A (tracked and lost) ahead of pool B (new), each in list order.
  reordered_.clear();
  for (Track& t : tracks_)
    if (t.state == TrackState::Tracked || t.state == TrackState::Lost)
      reordered_.push_back(std::move(t));
  const std::size_t n_a = reordered_.size();
  for (Track& t : tracks_)
    if (t.state == TrackState::New) reordered_.push_back(std::move(t));
  std::swap(tracks_, reordered_);
  const std::span<Track> pool_a(tracks_.data(), n_a);
  const std::span<Track> pool_b(tracks_.data() + n_a, tracks_.size() - n_a);

  // 5. Predict every track into this frame; tracks not currently followed
  //    stop growing or shrinking. Then follow the camera.
  for (Track& t : tracks_) {
    if (t.state != TrackState::Tracked) t.kalman.mean[7] = 0.0f;
    kalman_filter_.predict_in_place(t.kalman.mean, t.kalman.covariance);
    t.box = to_tlwh(t.kalman.mean);
    if (motion) t.box = t.kalman.apply_camera_motion(*motion);
  }

  // 6. Tracked and lost tracks against all detections, low-score ones at a
  //    penalty. Unmatched tracks are lost; unmatched high-score detections
  //    stay for the new tracks, unmatched low-score ones are dropped.
  associate(pool_a, first_candidates_, n_high, with_embeddings);
  for (const std::size_t r : match_.unmatched_rows) pool_a[r].state = TrackState::Lost;
  remaining_high_.clear();
  for (const std::size_t c : match_.unmatched_cols)
    if (c < n_high) remaining_high_.push_back(first_candidates_[c]);

  // 7. New tracks against the remaining high-score detections. A new track
  //    left unmatched is dropped; the detections left over may start tracks.
  associate(pool_b, remaining_high_, remaining_high_.size(), with_embeddings);
  for (const std::size_t r : match_.unmatched_rows) pool_b[r].state = TrackState::Removed;
  init_candidates_.clear();
  for (const std::size_t c : match_.unmatched_cols) init_candidates_.push_back(remaining_high_[c]);

  // 8. Expire tracks unmatched for more than track_buffer frames.
  for (Track& t : tracks_) {
    const std::uint64_t gap = frame_count_ > t.last_frame ? frame_count_ - t.last_frame : 0;
    if (gap > params_.track_buffer) t.state = TrackState::Removed;
  }

  // 9. Keep pool A then pool B, without the removed tracks.
  std::erase_if(tracks_, [](const Track& t) { return t.state == TrackState::Removed; });

  // 10. Start tracks from the confident, unobstructed leftovers.
  initialise();

  // 11. Report the tracked tracks, each with this frame's detection.
  for (const Track& t : tracks_) {
    if (t.state == TrackState::Tracked)
      append_row(rows, t.track_id, t.box, t.score, t.class_id, t.det_index);
  }
}

void Tracker::associate(std::span<Track> pool, std::span<const std::size_t> candidates,
                           std::size_t n_high, bool with_embeddings) {
  // Thresholds that never exceed 1 (match_thresh <= 1, reduce_step >= 0) never
  // take a cost of 1, which every pair of tame boxes without overlap has: then
  // only the overlapping pairs, and the rows and columns of boxes that are
  // not tame, are costed. Otherwise every pair is.
  const bool sparse = !reference::literal_paths() && params_.match_thresh <= 1.0f &&
                      params_.reduce_step >= 0.0f;
  if (sparse) {
    build_cost_cells(pool, dets_, candidates, n_high, params_.penalty_low, with_embeddings,
                     cell_scratch_, cells_);
    iterative_assignment_cells(pool.size(), candidates.size(), cells_, params_.match_thresh,
                               params_.reduce_step, scratch_, match_);
  } else {
    build_cost(pool, dets_, candidates, n_high, params_.penalty_low, with_embeddings, cost_);
    iterative_assignment(cost_, params_.match_thresh, params_.reduce_step, scratch_, match_);
  }
  for (const auto& [r, c] : match_.matches) {
    Track& t = pool[r];
    const std::size_t position = candidates[c];
    t.update(dets_[position], kalman_filter_, frame_count_, params_.min_hits);
    t.det_index = static_cast<std::int64_t>(position);
  }
}

void Tracker::initialise() {
  // 10.1 Boxes of new and tracked tracks block; lost tracks do not.
  blocking_.clear();
  for (const Track& t : tracks_)
    if (t.state == TrackState::New || t.state == TrackState::Tracked) blocking_.push_back(t.box);

  // 10.2 Only confident candidates may start a track.
  const std::size_t n = init_candidates_.size();
  eligible_.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    eligible_[i] = dets_[init_candidates_[i]].score > params_.init_thresh;

  // 10.3 A candidate over an existing track is dropped; a surviving one
  //      suppresses every weaker eligible candidate it overlaps. Tame boxes
  //      without overlap have IoU +-0, never above a tai_thresh >= 0: then
  //      only overlapping boxes, and boxes that are not tame, need comparing.
  candidate_boxes_.clear();
  for (const std::size_t position : init_candidates_)
    candidate_boxes_.push_back(dets_[position].box);
  if (!reference::literal_paths() && params_.tai_thresh >= 0.0f)
    suppress_indexed();
  else
    suppress_every_pair();

  // 10.4 Each survivor starts a new track with the next id.
  for (std::size_t i = 0; i < n; ++i) {
    if (!eligible_[i]) continue;
    const std::size_t position = init_candidates_[i];
    const Det& d = dets_[position];
    const Gaussian g = kalman_filter_.initiate(to_xyah(d.box));
    Track t;
    t.det_index = static_cast<std::int64_t>(position);
    if (d.feature) t.smooth_feature = l2_normalize(*d.feature);
    t.box = d.box;
    t.class_id = d.class_id;
    t.track_id = next_id_++;
    t.hits = 1;
    t.start_frame = frame_count_;
    t.last_frame = frame_count_;
    t.kalman = KalmanTrack{g.mean, g.covariance};
    t.score = d.score;
    t.prev_score = d.score;
    t.state = TrackState::New;
    tracks_.push_back(std::move(t));
  }
}

void Tracker::suppress_every_pair() {
  const std::size_t n = init_candidates_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!eligible_[i]) continue;
    const Det& candidate = dets_[init_candidates_[i]];
    const bool blocked = std::any_of(blocking_.begin(), blocking_.end(), [&](const Tlwh& b) {
      return init_iou(candidate.box, b) > params_.tai_thresh;
    });
    if (blocked) {
      eligible_[i] = 0;
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || !eligible_[j]) continue;
      const Det& other = dets_[init_candidates_[j]];
      if (other.score < candidate.score &&
          init_iou(candidate.box, other.box) > params_.tai_thresh)
        eligible_[j] = 0;
    }
  }
}

void Tracker::suppress_indexed() {
  // The candidates are still taken in order; within one candidate's turn the
  // blocking test and each suppression depend on that pair alone, so the
  // order in which the index offers boxes does not matter.
  blocking_pairs_.build(blocking_);
  candidate_pairs_.build(candidate_boxes_);
  const std::size_t n = init_candidates_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!eligible_[i]) continue;
    const Det& candidate = dets_[init_candidates_[i]];
    bool blocked = false;
    blocking_pairs_.for_each_column(candidate.box, [&](std::size_t b) {
      blocked = blocked || init_iou(candidate.box, blocking_[b]) > params_.tai_thresh;
    });
    if (blocked) {
      eligible_[i] = 0;
      continue;
    }
    candidate_pairs_.for_each_column(candidate.box, [&](std::size_t j) {
      if (j == i || !eligible_[j]) return;
      const Det& other = dets_[init_candidates_[j]];
      if (other.score < candidate.score &&
          init_iou(candidate.box, other.box) > params_.tai_thresh)
        eligible_[j] = 0;
    });
  }
}

}  // namespace kestrix::tracktrack
