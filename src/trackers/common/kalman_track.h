// A track's Kalman state, and its warp by the camera's frame-to-frame motion.
#pragma once

#include <optional>

#include "trackers/common/records.h"
#include "utils/kalman.h"

namespace kestrix {

struct KalmanTrack {
  Mean mean{};
  Covariance covariance{};

  template <class Ar>
  void fields(Ar& ar) {
    ar(mean, covariance);
  }

  // Warps the state by the affine camera motion: centre and centre velocity
  // by the linear part, height and its velocity by the area scale
  // s = sqrt(|ad - bc|), the translation on the centre only. Returns the
  // box of the new mean.
  Tlwh apply_camera_motion(const CameraMotion& m);
};

// True when all six values equal [1, 0, 0, 0, 1, 0] (-0.0 equals 0, NaN
// never matches).
bool is_identity(const CameraMotion& m);

// The motion to apply this frame: none when absent or the identity.
std::optional<CameraMotion> effective_motion(const std::optional<CameraMotion>& m);

}  // namespace kestrix
