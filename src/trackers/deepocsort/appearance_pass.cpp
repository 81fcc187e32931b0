#include "trackers/deepocsort/appearance_pass.h"

#include <cmath>
#include <cstdint>

#include "utils/features.h"
#include "utils/reference.h"

namespace kestrix::deepocsort {

void AppearancePass::first_pass(ocsort::FirstPass& pass, MatchResult& out) {
  // Only overlapping pairs are costed when no other pair can be accepted;
  // else overlapping pairs and pairs of close appearance when no other pair
  // can; else every pair.
  if (!reference::literal_paths() && pass.overlaps_suffice([&](std::size_t j) {
        return !beyond_reach_apart(pass, pass.det_scores()[j]);
      })) {
    overlapping(pass, out);
    pass.count_overlap_only_pass();
  } else if (only_close_appearance_can_blend(pass)) {
    close_appearance(pass, out);
    close_appearance_passes_ += 1;
  } else {
    dense(pass, out);
  }
}

float AppearancePass::blend(float m, float dist, float score) const {
  // Appearance counts, in proportion to the score, only when the track's
  // gallery is close enough.
  if (dist > max_cosine_distance_ || std::isnan(dist)) return m;
  const float alpha = appearance_weight_ * score;
  return (0.5f * dist) * alpha + m * (1.0f - alpha);
}

bool AppearancePass::beyond_reach_apart(const ocsort::FirstPass& pass, float score) const {
  // A pair without overlap has motion cost m = 1 - B with 0 <= B <= bound.
  const float max_cost = pass.max_cost();
  const float lowest_m = 1.0f - ocsort::angle_bonus_bound(score, pass.inertia());
  if (!(lowest_m > max_cost)) return false;
  // Appearance is blended only at distances <= max_cosine_distance, and
  // distances are never NaN nor below 0.
  if (max_cosine_distance_ < 0.0f) return true;
  // With 0 <= alpha <= 1 the blend grows with the distance (>= 0) and with
  // m (>= lowest_m), so the pair costs at least this; NaN or out-of-range
  // alpha: no bound.
  const float alpha = appearance_weight_ * score;
  if (!(alpha >= 0.0f && alpha <= 1.0f)) return false;
  const float lowest_blend = (0.5f * 0.0f) * alpha + lowest_m * (1.0f - alpha);
  return lowest_blend > max_cost;
}

void AppearancePass::overlapping(ocsort::FirstPass& pass, MatchResult& out) {
  // Every pair left out costs more than max_cost (beyond_reach_apart), so
  // greedy on the pairs offered takes what greedy on the full matrix takes.
  const std::span<const float> scores = pass.det_scores();
  feature_norms_.clear();
  for (std::size_t j = 0; j < scores.size(); ++j) feature_norms_.push_back(l2_norm((*embeddings_)[j]));
  std::vector<CostCell>& cells = pass.cells();
  cells.clear();
  std::size_t row = SIZE_MAX;  // the row whose gallery target is at hand
  NearestNeighborDistanceMetric::Target gallery;
  pass.for_each_offered_pair([&](std::size_t i, std::size_t j, float m) {
    if (i != row) {
      row = i;
      gallery = gallery_->target(pass.tracks()[i].track_id);
    }
    const float dist = gallery_->distance_within(gallery, (*embeddings_)[j], feature_norms_[j],
                                                 max_cosine_distance_);
    const float cost = blend(m, dist, scores[j]);
    if (!(cost > pass.max_cost()))  // NaN included: a bad row or column may give it
      cells.push_back({cost, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
  });
  greedy_match_cells(pass.tracks().size(), scores.size(), cells, pass.max_cost(), out);
}

bool AppearancePass::only_close_appearance_can_blend(ocsort::FirstPass& pass) {
  // Without a bound the gallery scans every pair anyway: the dense pass.
  if (reference::literal_paths() || !(max_cosine_distance_ < 1.0f)) return false;
  // Between tame boxes, a pair without positive overlap has IoU exactly 0
  // and costs its motion cost m = 1 - B (never NaN, 0 <= B <= the bound)
  // unless appearance is blended in, which needs a distance within
  // max_cosine_distance. Where the detection's score puts m alone beyond
  // max_cost, such a pair cannot be accepted; the rows and columns of boxes
  // that are not tame, and the columns of scores without that bound, are
  // costed in full.
  return pass.overlaps_suffice([&](std::size_t j) {
    return !(1.0f - ocsort::angle_bonus_bound(pass.det_scores()[j], pass.inertia()) >
             pass.max_cost());
  });
}

void AppearancePass::close_appearance(ocsort::FirstPass& pass, MatchResult& out) {
  // Every pair that neither overlaps nor has a gallery distance within
  // max_cosine_distance costs some value above max_cost, never NaN
  // (only_close_appearance_can_blend): greedy on the other pairs, with the
  // pairs left out standing for such values, takes what greedy on the full
  // matrix takes. Distances the bound puts beyond max_cosine_distance are
  // never scanned.
  gallery_distances(pass, false);
  const std::span<const ocsort::Track> tracks = pass.tracks();
  const std::span<const Tlwh> track_boxes = pass.track_boxes();
  const std::span<const Tlwh> det_boxes = pass.det_boxes();
  const std::span<const float> scores = pass.det_scores();
  costed_.assign(det_boxes.size(), 0);
  std::vector<CostCell>& cells = pass.cells();
  cells.clear();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const ocsort::TravelDirection dir = ocsort::travel_direction(tracks[i], pass.delta_t());
    const auto cost = [&](std::size_t j) {
      costed_[j] = i + 1;
      const float m =
          ocsort::motion_cost(dir, track_boxes[i], det_boxes[j], scores[j], pass.inertia());
      cells.push_back({blend(m, appearance_(i, j), scores[j]), static_cast<std::uint32_t>(i),
                       static_cast<std::uint32_t>(j)});
    };
    pass.det_pairs().for_each_column(track_boxes[i], cost);
    const std::span<const float> distances = appearance_.row(i);
    for (std::size_t j = 0; j < distances.size(); ++j)
      if (distances[j] <= max_cosine_distance_ && costed_[j] != i + 1) cost(j);
  }
  greedy_match_cells(tracks.size(), det_boxes.size(), cells, pass.max_cost(), out);
}

void AppearancePass::dense(ocsort::FirstPass& pass, MatchResult& out) {
  // blend() reads a distance only up to max_cosine_distance, so the fast
  // path may skip the scans that a bound proves to lie beyond it.
  pass.dense_motion_cost();
  gallery_distances(pass, reference::literal_paths());
  CostMatrix& cost = pass.cost();
  const std::span<const float> scores = pass.det_scores();
  for (std::size_t i = 0; i < cost.rows(); ++i)
    for (std::size_t j = 0; j < cost.cols(); ++j)
      cost(i, j) = blend(cost(i, j), appearance_(i, j), scores[j]);
  greedy_match(cost, pass.max_cost(), out);
}

void AppearancePass::gallery_distances(const ocsort::FirstPass& pass, bool every_scan) {
  track_ids_.clear();
  for (const ocsort::Track& t : pass.tracks()) track_ids_.push_back(t.track_id);
  if (every_scan)
    gallery_->distance(*embeddings_, track_ids_, appearance_);
  else
    gallery_->distance_within(*embeddings_, track_ids_, max_cosine_distance_, appearance_);
}

}  // namespace kestrix::deepocsort
