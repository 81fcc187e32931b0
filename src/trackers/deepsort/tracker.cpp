#include "trackers/deepsort/tracker.h"

#include <algorithm>

#include "utils/errors.h"
#include "utils/features.h"
#include "utils/reference.h"

namespace kestrix::deepsort {

float squared_mahalanobis(const Vec<4>& y, const Mat<4, 4>& s_inv) {
  float d = 0.0f;
  for (std::size_t j = 0; j < 4; ++j) {
    float v = 0.0f;  // entry j of the row vector y^T S^-1
    for (std::size_t k = 0; k < 4; ++k) v += y[k] * s_inv(k, j);
    d += v * y[j];
  }
  return d;
}

Tracker::Tracker(const Params& params)
    : metric_(params.nn_budget, params.max_cosine_distance),
      max_age_(params.max_age),
      n_init_(params.n_init),
      max_iou_distance_(params.max_iou_distance) {}

void Tracker::update(const Frame& frame, std::vector<TrackRow>& rows) {
  const std::vector<RawDetection>& dets = frame.detections;

  // 1. Every detection brings exactly one embedding; refuse the frame before
  //    touching any track otherwise.
  if (frame.embeddings.size() != dets.size())
    throw InvalidInput("Number of detections and embeddings must match");

  // 2. Predict every track one frame ahead; each is one frame older and
  //    unseen for one more frame.
  for (Track& t : tracks_) t.predict(kalman_filter_);

  // 3. Confirmed and unconfirmed tracks, each in track order.
  split_tracks();

  // 4-6. With detections and confirmed tracks: appearance cost from the
  //      gallery, gated by the motion model, matched in the cascade.
  matches_.clear();
  track_matched_.assign(tracks_.size(), 0);
  unmatched_dets_.clear();
  for (std::size_t j = 0; j < dets.size(); ++j) unmatched_dets_.push_back(j);
  if (!dets.empty() && !confirmed_.empty()) matching_cascade(frame);

  // 7. What the cascade left is matched by overlap of the Kalman boxes.
  overlap_stage(frame);

  // 8. Correct matched tracks with their detection, in match order.
  for (const auto& [ti, di] : matches_)
    tracks_[ti].update(kalman_filter_, dets[di], frame.embeddings[di], di);

  // 9. Unmatched tracks miss: tentative ones die, confirmed ones once too old.
  for (const std::size_t ti : unmatched_tracks_) tracks_[ti].mark_missed();

  // 10. Unmatched detections start tentative tracks, lowest index first.
  for (const std::size_t di : new_dets_)
    tracks_.push_back(Track::start(kalman_filter_, next_id_++, dets[di], frame.embeddings[di], di,
                                   n_init_, max_age_));

  // 11. Drop deleted tracks, keeping the order of the rest.
  std::erase_if(tracks_, [](const Track& t) { return t.is_deleted(); });

  // 12. Hand this frame's embeddings to the gallery.
  feed_gallery();

  // 13. Report confirmed tracks matched in this frame, boxed by their
  //     corrected Kalman state.
  for (const Track& t : tracks_) {
    if (t.is_confirmed() && t.time_since_update == 0)
      append_row(rows, t.track_id, t.tlwh(), t.score, t.class_id, t.det_index);
  }
}

void Tracker::split_tracks() {
  confirmed_.clear();
  unconfirmed_.clear();
  confirmed_ids_.clear();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].is_confirmed()) {
      confirmed_.push_back(i);
      confirmed_ids_.push_back(tracks_[i].track_id);
    } else {
      unconfirmed_.push_back(i);
    }
  }
}

void Tracker::matching_cascade(const Frame& frame) {
  // Tracks seen more recently choose first: one level per time since update,
  // ascending, up to max_age. Only levels that hold tracks are visited, so the
  // work per frame does not grow with max_age.
  by_level_.assign(confirmed_.begin(), confirmed_.end());
  std::stable_sort(by_level_.begin(), by_level_.end(), [&](std::size_t a, std::size_t b) {
    return tracks_[a].time_since_update < tracks_[b].time_since_update;
  });
  const float threshold = metric_.matching_threshold();
  // A gated-out cell costs kNoSamples. When that exceeds the threshold (not
  // NaN), gated-out cells and cells above the threshold can never be
  // accepted and no cell is NaN (distances never are), so a level needs
  // only its other cells. Otherwise each level gets its full matrix.
  const bool cells_only = !reference::literal_paths() && kNoSamples > threshold;
  // Gating and appearance are computed level by level, for the level's
  // tracks against the detections still open: no other cell is read.
  measurements_.clear();
  feature_norms_.clear();
  for (std::size_t j = 0; j < frame.detections.size(); ++j) {
    measurements_.push_back(to_xyah(frame.detections[j].tlwh));
    feature_norms_.push_back(l2_norm(frame.embeddings[j]));
  }
  if constexpr (reference::kBuilt) {
    if (reference::literal_paths()) full_cost(frame);
  }

  std::size_t begin = 0;
  while (begin < by_level_.size() && !unmatched_dets_.empty()) {
    const std::uint64_t level = tracks_[by_level_[begin]].time_since_update;
    if (level > max_age_) break;
    std::size_t end = begin;
    while (end < by_level_.size() && tracks_[by_level_[end]].time_since_update == level) ++end;
    if (level == 0) {  // every track was just predicted, so there is no level 0
      begin = end;
      continue;
    }

    // The level's tracks, in track order, against the detections still open.
    level_rows_.clear();
    for (std::size_t k = begin; k < end; ++k) {
      const auto it = std::lower_bound(confirmed_.begin(), confirmed_.end(), by_level_[k]);
      ensure(it != confirmed_.end() && *it == by_level_[k],
             "track index must exist in track_indices slice");
      level_rows_.push_back(static_cast<std::size_t>(it - confirmed_.begin()));
    }
    level_cost(frame, cells_only, threshold);
    if (cells_only) {
      greedy_match_cells(level_rows_.size(), unmatched_dets_.size(), level_cells_, threshold,
                         level_result_);
      cell_levels_ += 1;
    } else {
      greedy_match(level_cost_, threshold, level_result_);
    }

    for (const auto& [r, c] : level_result_.matches) {
      const std::size_t ti = confirmed_[level_rows_[r]];
      matches_.emplace_back(ti, unmatched_dets_[c]);
      track_matched_[ti] = 1;
    }
    // The detections left open, still ascending (in place: c >= k).
    std::size_t k = 0;
    for (const std::size_t c : level_result_.unmatched_cols)
      unmatched_dets_[k++] = unmatched_dets_[c];
    unmatched_dets_.resize(k);
    begin = end;
  }
}

void Tracker::level_cost(const Frame& frame, bool cells_only, float threshold) {
  if constexpr (reference::kBuilt) {
    if (reference::literal_paths()) return level_cost_literal();
  }
  // Gating and appearance of the level's tracks against the open detections
  // only, as cells that may be accepted or as the full level matrix.
  level_cells_.clear();
  level_cost_.resize(cells_only ? 0 : level_rows_.size(), unmatched_dets_.size());
  for (std::size_t r = 0; r < level_rows_.size(); ++r) {
    const Track& t = tracks_[confirmed_[level_rows_[r]]];
    const Projection proj = kalman_filter_.project(t.mean, t.covariance);
    const Mat<4, 4> s_inv = inverse4_or_identity(proj.covariance);
    const NearestNeighborDistanceMetric::Target gallery = metric_.target(t.track_id);
    for (std::size_t c = 0; c < unmatched_dets_.size(); ++c) {
      const std::size_t j = unmatched_dets_[c];
      // Gate first; a NaN distance is not greater and keeps the cell.
      float cost = kNoSamples;
      if (!(squared_mahalanobis(measurements_[j] - proj.mean, s_inv) > kGatingThreshold))
        cost = metric_.distance(gallery, frame.embeddings[j], feature_norms_[j]);
      if (!cells_only)
        level_cost_(r, c) = cost;
      else if (cost <= threshold)
        level_cells_.push_back(
            {cost, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
    }
  }
}

void Tracker::overlap_stage(const Frame& frame) {
  // Candidates: unconfirmed tracks, then every confirmed track the cascade
  // left, however long unseen; both in track order.
  candidates_.assign(unconfirmed_.begin(), unconfirmed_.end());
  for (const std::size_t ti : confirmed_)
    if (!track_matched_[ti]) candidates_.push_back(ti);

  candidate_boxes_.clear();
  for (const std::size_t ti : candidates_) candidate_boxes_.push_back(tracks_[ti].tlwh());
  leftover_boxes_.clear();
  for (const std::size_t di : unmatched_dets_)
    leftover_boxes_.push_back(frame.detections[di].tlwh);
  iou_match(candidate_boxes_, leftover_boxes_, max_iou_distance_, overlap_result_);

  for (const auto& [r, c] : overlap_result_.matches)
    matches_.emplace_back(candidates_[r], unmatched_dets_[c]);
  unmatched_tracks_.clear();
  for (const std::size_t r : overlap_result_.unmatched_rows)
    unmatched_tracks_.push_back(candidates_[r]);
  new_dets_.clear();
  for (const std::size_t c : overlap_result_.unmatched_cols)
    new_dets_.push_back(unmatched_dets_[c]);
}

void Tracker::feed_gallery() {
  // With no track left the gallery keeps what it has until a later frame
  // ends with tracks.
  if (tracks_.empty()) return;
  active_ids_.clear();
  for (Track& t : tracks_) {
    for (std::size_t i = 0; i < t.pending_features.size(); ++i)
      metric_.add_sample(t.track_id, t.pending_features[i]);
    t.pending_features.clear();
    active_ids_.push_back(t.track_id);
  }
  // Galleries of tracks that are gone are dropped.
  metric_.retain(active_ids_);
}

}  // namespace kestrix::deepsort
