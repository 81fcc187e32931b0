/*
 * Carries a track's Kalman mean and covariance into the current frame's coordinates, and drops
 * motions that would change nothing.
 */
#include "trackers/common/kalman_track.h"

#include <cmath>

#include "utils/kalman_kernels.h"

namespace kestrix {

Tlwh KalmanTrack::apply_camera_motion(const CameraMotion& m) {
  const float a = m[0], b = m[1], tx = m[2], c = m[3], d = m[4], ty = m[5];
  // With a = d = 2 and b = c = 0, s is sqrt(4) = 2; fabs keeps a mirroring motion's negative
  // determinant from giving NaN.
  const float s = std::sqrt(std::fabs(a * d - b * c));
  Mat<8, 8> warp;
  warp(0, 0) = a;
  warp(0, 1) = b;
  warp(1, 0) = c;
  warp(1, 1) = d;
  warp(2, 2) = 1.0f;
  warp(3, 3) = s;
  warp(4, 4) = a;
  warp(4, 5) = b;
  warp(5, 4) = c;
  warp(5, 5) = d;
  warp(6, 6) = 1.0f;
  warp(7, 7) = s;
  mean = warp * mean;
  // Added after the product, and absent from the covariance, because a shift does not change the
  // spread.
  mean[0] += tx;
  mean[1] += ty;
  // (warp covariance) warp^T, by the vector kernel of the dense product.
  const kernels::KalmanKernels& k = kernels::active();
  Covariance warped;
  k.multiply(warp, covariance, warped);
  k.multiply(warped, transpose(warp), covariance);
  return to_tlwh(mean);
}

bool is_identity(const CameraMotion& m) {
  return m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[3] == 0.0f && m[4] == 1.0f &&
         m[5] == 0.0f;
}

std::optional<CameraMotion> effective_motion(const std::optional<CameraMotion>& m) {
  if (!m || is_identity(*m)) return std::nullopt;
  return m;
}

}  // namespace kestrix
