/*
 * Keeps a track's appearance feature alongside its ByteTrack state: start_track seeds it from the
 * first detection, and absorb runs the shared update before blending in a later embedding.
 */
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
  bytetrack::continue_with(*this, det, frame, kf);
  class_id = det.class_id;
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
  // Negated so that a NaN norm still divides, as in normalize_in_place; a near-zero embedding is
  // blended unscaled.
  const bool scaled = !(norm <= 1e-12f);
  const float rest = 1.0f - kFeatureMomentum;
  std::vector<float>& f = *feature;
  // Feature values past a shorter embedding's end skip the weighting but are still rescaled below.
  const std::size_t n = std::min(embedding.size(), f.size());
  for (std::size_t k = 0; k < n; ++k) {
    const float e = scaled ? embedding[k] / norm : embedding[k];
    f[k] = f[k] * kFeatureMomentum + e * rest;
  }
  // Blending shortens the vector unless both directions agree: orthogonal unit vectors give
  // sqrt(0.81 + 0.01), about 0.906.
  normalize_in_place(f);
}

Track Track::start_track(const Detection& det, std::uint64_t id, std::uint64_t frame,
                         const KalmanFilter& kf) {
  Track t = bytetrack::start_from<Track>(det, id, frame, kf);
  if (det.embedding) t.feature = l2_normalize(*det.embedding);
  return t;
}

}  // namespace kestrix::botsort
