#include "trackers/botsort/track.h"

#include <algorithm>

#include "utils/features.h"

namespace kestrix::botsort {
namespace {

// l2_normalize written back into v.
void normalize_in_place(std::span<float> v) {
  const float norm = l2_norm(v);
  if (norm <= 1e-12f) return;
  for (float& x : v) x /= norm;
}

}  // namespace

void Track::absorb(const Detection& det, std::uint64_t frame, const KalmanFilter& kf) {
  kf.update_in_place(mean, covariance, to_xyah(det.tlwh));
  status = TrackStatus::Tracked;
  last_frame = frame;
  class_id = det.class_id;
  tlwh = det.tlwh;
  score = det.score;
  det_index = det.det_index;
  if (det.embedding) blend_feature(*det.embedding);
}

void Track::blend_feature(std::span<const float> embedding) {
  if (!feature) {
    feature = l2_normalize(embedding);
    return;
  }
  // The embedding's normalised values, l2_normalize(embedding)[k], are formed
  // position by position so that no vector is built for them.
  const float norm = l2_norm(embedding);
  const bool scaled = !(norm <= 1e-12f);
  const float rest = 1.0f - kFeatureMomentum;
  std::vector<float>& f = *feature;
  const std::size_t n = std::min(embedding.size(), f.size());
  for (std::size_t k = 0; k < n; ++k) {
    const float e = scaled ? embedding[k] / norm : embedding[k];
    f[k] = f[k] * kFeatureMomentum + e * rest;
  }
  normalize_in_place(f);
}

Track Track::start_track(const Detection& det, std::uint64_t id, std::uint64_t frame,
                               const KalmanFilter& kf) {
  const Gaussian g = kf.initiate(to_xyah(det.tlwh));
  Track t;
  t.track_id = id;
  t.det_index = det.det_index;
  t.tlwh = det.tlwh;
  t.class_id = det.class_id;
  t.score = det.score;
  if (det.embedding) t.feature = l2_normalize(*det.embedding);
  t.mean = g.mean;
  t.covariance = g.covariance;
  t.last_frame = frame;
  t.status = TrackStatus::Tracked;
  return t;
}

}  // namespace kestrix::botsort
