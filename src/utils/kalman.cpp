#include "utils/kalman.h"

#include "utils/ieee.h"
#include "utils/kalman_kernels.h"

namespace kestrix {
namespace {

float sq(float x) { return x * x; }

// Products with the fixed F and H, written out for finite operands. The
// vector kernels (kalman_kernels.cpp) compute the same values; these loops
// are the fallback when a value is not finite.
//
// In the dense product every entry is a sum from +0.0 over k ascending. For
// a finite operand, the terms with a zero entry of F or H are +-0, and
// adding +-0 to that sum changes nothing (the sum is never -0.0: it starts
// at +0.0, and in round-to-nearest only -0 + -0 gives -0). So only the
// terms with a 1 remain, added in the same order, after the leading +0.0
// (kept: it turns a -0.0 entry into +0.0 as the dense sum does). With a
// non-finite operand 0 * inf is NaN, so the dense product is used.

// F x: position += velocity.
Mean motion_times(const Mat<8, 8>& f, const Mean& m) {
  if (!all_finite(m)) return f * m;
  Mean out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = (0.0f + m[i]) + m[i + 4];
  for (std::size_t i = 4; i < 8; ++i) out[i] = 0.0f + m[i];
  return out;
}

// F P.
Covariance motion_times(const Mat<8, 8>& f, const Covariance& p) {
  if (!all_finite(p.a)) return f * p;
  Covariance out;
  for (std::size_t j = 0; j < 8; ++j) {
    for (std::size_t i = 0; i < 4; ++i) out(i, j) = (0.0f + p(i, j)) + p(i + 4, j);
    for (std::size_t i = 4; i < 8; ++i) out(i, j) = 0.0f + p(i, j);
  }
  return out;
}

// M F^T.
Covariance times_motion_t(const Covariance& m, const Mat<8, 8>& f) {
  if (!all_finite(m.a)) return m * transpose(f);
  Covariance out;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) out(i, j) = (0.0f + m(i, j)) + m(i, j + 4);
    for (std::size_t j = 4; j < 8; ++j) out(i, j) = 0.0f + m(i, j);
  }
  return out;
}

// H x: the first four entries.
Vec<4> update_times(const Mat<4, 8>& h, const Mean& m) {
  if (!all_finite(m)) return h * m;
  return {0.0f + m[0], 0.0f + m[1], 0.0f + m[2], 0.0f + m[3]};
}

// (H P) H^T: the upper-left block (the two leading zeros fold into one).
Mat<4, 4> project_cov(const Mat<4, 8>& h, const Covariance& p) {
  if (!all_finite(p.a)) return (h * p) * transpose(h);
  Mat<4, 4> out;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) out(i, j) = 0.0f + p(i, j);
  return out;
}

// P H^T: the first four columns.
Mat<8, 4> times_update_t(const Covariance& p, const Mat<4, 8>& h) {
  if (!all_finite(p.a)) return p * transpose(h);
  Mat<8, 4> out;
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 4; ++j) out(i, j) = 0.0f + p(i, j);
  return out;
}

}  // namespace

KalmanFilter::KalmanFilter() : motion_mat(Mat<8, 8>::identity()) {
  for (std::size_t i = 0; i < 4; ++i) {
    motion_mat(i, i + 4) = 1.0f;
    update_mat(i, i) = 1.0f;
  }
}

Covariance initial_covariance(float h, float std_weight_position, float std_weight_velocity) {
  const float p = (2.0f * std_weight_position) * h;
  const float v = (std_weight_velocity * 10.0f) * h;
  return Covariance::diagonal(
      {sq(p), sq(p), sq(1e-2f), sq(p), sq(v), sq(v), sq(1e-5f), sq(v)});
}

Gaussian KalmanFilter::initiate(const Xyah& z) const {
  return {{z[0], z[1], z[2], z[3], 0.0f, 0.0f, 0.0f, 0.0f},
          initial_covariance(z[3], std_weight_position, std_weight_velocity)};
}

Vec<8> KalmanFilter::process_noise(const Mean& mean) const {
  const float h = mean[3];
  const float std_pos = std_weight_position * h;
  const float std_vel = h * std_weight_velocity;
  return {sq(std_pos), sq(std_pos), sq(1e-2f), sq(std_pos),
          sq(std_vel), sq(std_vel), sq(1e-5f), sq(std_vel)};
}

Vec<4> KalmanFilter::measurement_noise(const Mean& mean) const {
  const float r = std_weight_position * mean[3];
  return {sq(r), sq(r), sq(1e-1f), sq(r)};
}

Gaussian KalmanFilter::predict(const Mean& mean, const Covariance& covariance) const {
  Gaussian out{mean, covariance};
  predict_in_place(out.mean, out.covariance);
  return out;
}

void KalmanFilter::predict_in_place(Mean& mean, Covariance& covariance) const {
  const Vec<8> q = process_noise(mean);
  // The kernels read the whole state before writing any of it, and write
  // nothing when they decline (a value that is not finite).
  if (kernels::active().predict(mean, covariance, q, mean, covariance)) return;
  covariance =
      times_motion_t(motion_times(motion_mat, covariance), motion_mat) + Covariance::diagonal(q);
  mean = motion_times(motion_mat, mean);
}

Projection KalmanFilter::project(const Mean& mean, const Covariance& covariance) const {
  return {update_times(update_mat, mean),
          project_cov(update_mat, covariance) + Mat<4, 4>::diagonal(measurement_noise(mean))};
}

Gaussian KalmanFilter::update(const Mean& mean, const Covariance& covariance,
                              const Xyah& z) const {
  Gaussian out{mean, covariance};
  update_in_place(out.mean, out.covariance, z);
  return out;
}

void KalmanFilter::update_in_place(Mean& mean, Covariance& covariance, const Xyah& z) const {
  if (kernels::active().update(mean, covariance, measurement_noise(mean), z, mean, covariance))
    return;
  const Projection proj = project(mean, covariance);
  const Mat<4, 4> s_inv = inverse4_or_identity(proj.covariance);
  const Mat<8, 4> gain = times_update_t(covariance, update_mat) * s_inv;
  const Vec<4> innovation = z - proj.mean;
  mean = mean + gain * innovation;
  covariance = covariance - (gain * proj.covariance) * transpose(gain);
}

}  // namespace kestrix
