#include "utils/kalman.h"

#include "utils/ieee.h"

namespace kestrix {
namespace {

float sq(float x) { return x * x; }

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

Gaussian KalmanFilter::predict(const Mean& mean, const Covariance& covariance) const {
  const float h = mean[3];
  const float std_pos = std_weight_position * h;
  const float std_vel = h * std_weight_velocity;
  const Covariance q = Covariance::diagonal({sq(std_pos), sq(std_pos), sq(1e-2f), sq(std_pos),
                                            sq(std_vel), sq(std_vel), sq(1e-5f), sq(std_vel)});
  return {motion_mat * mean, (motion_mat * covariance) * transpose(motion_mat) + q};
}

Projection KalmanFilter::project(const Mean& mean, const Covariance& covariance) const {
  const float r = std_weight_position * mean[3];
  const Mat<4, 4> noise = Mat<4, 4>::diagonal({sq(r), sq(r), sq(1e-1f), sq(r)});
  return {update_mat * mean, (update_mat * covariance) * transpose(update_mat) + noise};
}

Gaussian KalmanFilter::update(const Mean& mean, const Covariance& covariance,
                              const Xyah& z) const {
  const Projection proj = project(mean, covariance);
  const Mat<4, 4> s_inv = inverse4_or_identity(proj.covariance);
  const Mat<8, 4> gain = (covariance * transpose(update_mat)) * s_inv;
  const Vec<4> innovation = z - proj.mean;
  return {mean + gain * innovation,
          covariance - (gain * proj.covariance) * transpose(gain)};
}

Xyah to_xyah(const Tlwh& t) {
  return {t[0] + t[2] * 0.5f, t[1] + t[3] * 0.5f, t[2] / max_num(t[3], 1e-6f), t[3]};
}

Tlwh to_tlwh(const Mean& m) {
  const float w = m[2] * m[3];
  const float h = m[3];
  return {m[0] + w * (-0.5f), m[1] + h * (-0.5f), w, h};
}

}  // namespace kestrix
