// The constant-velocity Kalman filter shared by every tracker.
//
// State: (cx, cy, a, h, vcx, vcy, va, vh) with a = w / h; measurement xyah.
// Noise scales with the box height. Every value is single precision and the
// products are evaluated in the order written below.
#pragma once

#include "utils/geometry.h"
#include "utils/ieee.h"
#include "utils/matrix.h"

namespace kestrix {

using Mean = Vec<8>;
using Covariance = Mat<8, 8>;
using Xyah = Vec<4>;

struct Gaussian {
  Mean mean;
  Covariance covariance;
};

struct Projection {
  Vec<4> mean;
  Mat<4, 4> covariance;  // S = H P H^T + R
};

struct KalmanFilter {
  Mat<8, 8> motion_mat;   // F: identity plus 1 at (i, i + 4)
  Mat<4, 8> update_mat;   // H: [I | 0]
  float std_weight_position = 0.05f;
  float std_weight_velocity = 0.00625f;

  KalmanFilter();

  // State of a new track: the measurement with zero velocity, and a diagonal
  // covariance scaled by the measured height.
  Gaussian initiate(const Xyah& z) const;
  // One frame ahead: F x, F P F^T + Q with Q from the height before the step.
  Gaussian predict(const Mean& mean, const Covariance& covariance) const;
  // Into measurement space: H x, H P H^T + R with R from the state's height.
  Projection project(const Mean& mean, const Covariance& covariance) const;
  // Correction by measurement z; a singular S is replaced by the identity.
  Gaussian update(const Mean& mean, const Covariance& covariance, const Xyah& z) const;

  // Q and the diagonal of R for a state: scaled by its height.
  Vec<8> process_noise(const Mean& mean) const;
  Vec<4> measurement_noise(const Mean& mean) const;

  // predict and update on a track's own state: the same values, written
  // over the state without passing through a copy.
  void predict_in_place(Mean& mean, Covariance& covariance) const;
  void update_in_place(Mean& mean, Covariance& covariance, const Xyah& z) const;
};

// Initial covariance diagonal for height h with the given noise weights:
// (p^2, p^2, 1e-2^2, p^2, v^2, v^2, 1e-5^2, v^2), p = (2 wp) h, v = (wv 10) h.
Covariance initial_covariance(float h, float std_weight_position, float std_weight_velocity);

// Box to measurement: (x + w/2, y + h/2, w / max(h, 1e-6), h).
inline Xyah to_xyah(const Tlwh& t) {
  return {t[0] + t[2] * 0.5f, t[1] + t[3] * 0.5f, t[2] / max_num(t[3], 1e-6f), t[3]};
}
// State to box: w = a h, then (cx - w/2, cy - h/2, w, h).
inline Tlwh to_tlwh(const Mean& m) {
  const float w = m[2] * m[3];
  const float h = m[3];
  return {m[0] + w * (-0.5f), m[1] + h * (-0.5f), w, h};
}

}  // namespace kestrix
