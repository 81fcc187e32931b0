#include "trackers/tracktrack/track.h"

#include <algorithm>

#include "utils/features.h"

namespace kestrix::tracktrack {
namespace {

// l2_normalize(v) written back into v.
void normalize_in_place(std::vector<float>& v) {
  const float norm = l2_norm(v);
  if (norm <= 1e-12f) return;
  for (float& x : v) x /= norm;
}

}  // namespace

void Track::update(const Det& det, const KalmanFilter& kf, std::uint64_t frame_count,
                   std::uint64_t min_hits) {
  // 1. Correct the Kalman state with the detection's box.
  kf.update_in_place(kalman.mean, kalman.covariance, to_xyah(det.box));

  // 2. Take over the detection; confirm once enough detections were seen.
  class_id = det.class_id;
  hits += 1;
  last_frame = frame_count;
  state = hits >= min_hits ? TrackState::Tracked : TrackState::New;
  box = det.box;
  prev_score = score;
  score = det.score;

  // 3. Blend the normalised embedding into the running appearance; the more
  //    confident the detection, the more it counts.
  if (!det.feature) return;
  const std::span<const float> feature = *det.feature;
  if (!smooth_feature) {
    smooth_feature = l2_normalize(feature);
    return;
  }
  const float alpha = (1.0f - det.score) * 0.050000012f + 0.95f;
  // f = l2_normalize(feature), element by element without a copy.
  const float norm = l2_norm(feature);
  const bool keep = norm <= 1e-12f;
  std::vector<float>& smooth = *smooth_feature;
  const std::size_t n = std::min(smooth.size(), feature.size());
  for (std::size_t k = 0; k < n; ++k) {
    const float f = keep ? feature[k] : feature[k] / norm;
    smooth[k] = alpha * smooth[k] + (1.0f - alpha) * f;
  }
  normalize_in_place(smooth);
}

}  // namespace kestrix::tracktrack
