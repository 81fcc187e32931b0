#include "trackers/tracktrack/cost.h"

#include <cmath>

#include "utils/errors.h"
#include "utils/features.h"
#include "utils/ieee.h"
#include "utils/overlap_index.h"

namespace kestrix::tracktrack {
namespace {

constexpr float kPi = 3.1415927f;

// What a track contributes to every cell of its row.
struct RowTerms {
  float vcx, vcy, speed;
  float predicted_score;  // the score extrapolated one detection ahead
  float cx, cy;           // box centre
  float bottom;
  bool appearance;        // the frame has embeddings and the track a feature
  float smooth_norm;
};

RowTerms row_terms(const Track& t, bool with_embeddings) {
  RowTerms r;
  r.vcx = t.kalman.mean[4];
  r.vcy = t.kalman.mean[5];
  r.speed = std::sqrt(r.vcx * r.vcx + r.vcy * r.vcy);
  r.predicted_score = t.score + (t.score - t.prev_score);
  r.cx = t.box[0] + t.box[2] / 2.0f;
  r.cy = t.box[1] + t.box[3] / 2.0f;
  r.bottom = t.box[1] + t.box[3];
  r.appearance = with_embeddings && t.smooth_feature.has_value();
  r.smooth_norm = r.appearance ? l2_norm(*t.smooth_feature) : 0.0f;
  return r;
}

// 1 - cosine similarity, kept within [0, 1]; 1 without both features.
float appearance_cost(const Track& t, const RowTerms& r, const Det& d) {
  if (!r.appearance || !d.feature) return 1.0f;
  const float similarity =
      cosine_similarity(*t.smooth_feature, r.smooth_norm, *d.feature, d.feature_norm);
  float cost = 1.0f - similarity;
  if (cost < 0.0f) cost = 0.0f;
  if (cost > 1.0f) cost = 1.0f;
  return cost;
}

// Up to 0.05 x score for a detection off the track's heading: 0 straight
// ahead, the full amount straight behind. Nothing for a still track or a
// detection on the track's centre.
float direction_term(const RowTerms& r, const Det& d) {
  if (!(r.speed >= 1e-5f)) return 0.0f;
  const float dx = (d.box[0] + d.box[2] / 2.0f) - r.cx;
  const float dy = (d.box[1] + d.box[3] / 2.0f) - r.cy;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (length < 1e-5f) return 0.0f;
  float cos = (r.vcx * dx + r.vcy * dy) / (r.speed * length);
  if (cos < -1.0f) cos = -1.0f;
  if (cos > 1.0f) cos = 1.0f;
  return (d.score * (std::acos(cos) / kPi)) * 0.05f;
}

// The blend weights of the frame: with embeddings appearance and overlap
// weigh half each; without, overlap alone.
struct Weights {
  float appearance;
  float overlap;
};

Weights weights(bool with_embeddings) {
  return {with_embeddings ? 0.5f : 0.0f, with_embeddings ? 0.5f : 1.0f};
}

// The cost of one pair; `high` tells a high-score candidate from a low one.
float pair_cost(const Track& t, const RowTerms& r, const Det& d, bool high, float penalty_low,
                bool with_embeddings, Weights w) {
  // 1. Overlap; barely overlapping pairs are ruled out at full cost.
  const Overlap o = overlap(t.box, d.box);
  if (!(o.uni > 0.0f)) return 1.0f;
  const float iou = o.inter / o.uni;
  if (!(iou > 0.1f)) return 1.0f;

  // 2. Weigh the overlap by how much of the joint height both share.
  const float inter_height =
      min_num(r.bottom, d.box[1] + d.box[3]) - max_num(t.box[1], d.box[1]);
  const float enclosing_height =
      max_num(r.bottom, d.box[1] + d.box[3]) - min_num(t.box[1], d.box[1]);
  const float ratio = enclosing_height > 0.0f ? inter_height / enclosing_height : 0.0f;

  // 3. Appearance, 4. direction, then the sum in its fixed order.
  const float appearance = with_embeddings ? appearance_cost(t, r, d) : 0.0f;
  const float direction = direction_term(r, d);
  float cost = w.overlap * (1.0f - ratio * iou) + w.appearance * appearance +
               0.1f * std::fabs(r.predicted_score - d.score) + direction;

  // 5. Low-score detections pay a fixed penalty. 6. Clamp into [0, 1].
  if (!high) cost += penalty_low;
  if (cost < 0.0f) cost = 0.0f;
  if (cost > 1.0f) cost = 1.0f;
  return cost;
}

}  // namespace

void build_cost(std::span<const Track> tracks, std::span<const Det> dets,
                std::span<const std::size_t> candidates, std::size_t n_high, float penalty_low,
                bool with_embeddings, CostMatrix& out) {
  // The blend weights of the frame, then each pair's cost.
  const Weights w = weights(with_embeddings);
  for (const std::size_t c : candidates)
    ensure(c < dets.size(), "TrackTrack cost: candidate outside the detections");

  out.resize(tracks.size(), candidates.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const RowTerms r = row_terms(t, with_embeddings);
    for (std::size_t j = 0; j < candidates.size(); ++j)
      out(i, j) = pair_cost(t, r, dets[candidates[j]], j < n_high, penalty_low,
                            with_embeddings, w);
  }
}

void build_cost_cells(std::span<const Track> tracks, std::span<const Det> dets,
                      std::span<const std::size_t> candidates, std::size_t n_high,
                      float penalty_low, bool with_embeddings, CostCellScratch& s,
                      std::vector<CostCell>& out) {
  const Weights w = weights(with_embeddings);
  for (const std::size_t c : candidates)
    ensure(c < dets.size(), "TrackTrack cost: candidate outside the detections");
  out.clear();
  if (tracks.empty() || candidates.empty()) return;
  s.candidate_boxes.clear();
  for (const std::size_t c : candidates) s.candidate_boxes.push_back(dets[c].box);

  // A pair of tame boxes that the pair finder does not offer has no
  // positive intersection, so IoU = +-0 (or the union is not positive):
  // cost exactly 1. Boxes that are not tame are costed against every box.
  const std::int32_t one = cost_order_key(1.0f);
  s.pairs.build(s.candidate_boxes);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const RowTerms r = row_terms(t, with_embeddings);
    s.pairs.for_each_column(t.box, [&](std::size_t j) {
      const float cost =
          pair_cost(t, r, dets[candidates[j]], j < n_high, penalty_low, with_embeddings, w);
      if (cost_order_key(cost) < one)
        out.push_back({cost, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    });
  }
}

}  // namespace kestrix::tracktrack
