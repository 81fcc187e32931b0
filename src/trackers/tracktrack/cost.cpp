#include "trackers/tracktrack/cost.h"

#include <cmath>

#include "utils/errors.h"
#include "utils/features.h"
#include "utils/ieee.h"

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

}  // namespace

void build_cost(std::span<const Track> tracks, std::span<const Det> dets,
                std::span<const std::size_t> candidates, std::size_t n_high, float penalty_low,
                bool with_embeddings, CostMatrix& out) {
  // 1. With embeddings appearance and overlap weigh half each; without,
  //    overlap alone.
  const float appearance_weight = with_embeddings ? 0.5f : 0.0f;
  const float overlap_weight = with_embeddings ? 0.5f : 1.0f;
  for (const std::size_t c : candidates)
    ensure(c < dets.size(), "TrackTrack cost: candidate outside the detections");

  out.resize(tracks.size(), candidates.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const RowTerms r = row_terms(t, with_embeddings);
    for (std::size_t j = 0; j < candidates.size(); ++j) {
      const Det& d = dets[candidates[j]];

      // 2. Overlap; barely overlapping pairs are ruled out at full cost.
      const Overlap o = overlap(t.box, d.box);
      if (!(o.uni > 0.0f)) {
        out(i, j) = 1.0f;
        continue;
      }
      const float iou = o.inter / o.uni;
      if (!(iou > 0.1f)) {
        out(i, j) = 1.0f;
        continue;
      }

      // 3. Weigh the overlap by how much of the joint height both share.
      const float inter_height =
          min_num(r.bottom, d.box[1] + d.box[3]) - max_num(t.box[1], d.box[1]);
      const float enclosing_height =
          max_num(r.bottom, d.box[1] + d.box[3]) - min_num(t.box[1], d.box[1]);
      const float ratio = enclosing_height > 0.0f ? inter_height / enclosing_height : 0.0f;

      // 4. Appearance, 5. direction, then the sum in its fixed order.
      const float appearance = with_embeddings ? appearance_cost(t, r, d) : 0.0f;
      const float direction = direction_term(r, d);
      float cost = overlap_weight * (1.0f - ratio * iou) + appearance_weight * appearance +
                   0.1f * std::fabs(r.predicted_score - d.score) + direction;

      // 6. Low-score detections pay a fixed penalty. 7. Clamp into [0, 1].
      if (j >= n_high) cost += penalty_low;
      if (cost < 0.0f) cost = 0.0f;
      if (cost > 1.0f) cost = 1.0f;
      out(i, j) = cost;
    }
  }
}

}  // namespace kestrix::tracktrack
