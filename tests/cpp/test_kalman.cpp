/*
 * Checks the Kalman filter's initiate, predict and update steps, the box conversions around them
 * and the small fixed-size matrices. A state holds centre x, centre y, aspect ratio and height,
 * then the velocities of those four. Many expectations are exact float equality, so reordering the
 * arithmetic can fail them even where the result is mathematically the same.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/kalman.h"
#include "utils/matrix.h"

namespace kestrix {
namespace {

TEST(Kalman, InitiateScalesNoiseByHeight) {
  const KalmanFilter kf;
  const Gaussian g = kf.initiate({100, 50, 0.5f, 40});
  EXPECT_EQ(g.mean, (Mean{100, 50, 0.5f, 40, 0, 0, 0, 0}));
  // Deviations scale with the height of 40: positions get (2 * 0.05 * 40)^2 = 16 and velocities
  // (10 * 0.00625 * 40)^2 = 6.25. The two aspect ratio entries ignore the height.
  const float expected[8] = {16, 16, 1e-2f * 1e-2f, 16, 6.25f, 6.25f, 1e-5f * 1e-5f, 6.25f};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j)
      EXPECT_EQ(g.covariance(i, j), i == j ? expected[i] : 0.0f) << i << "," << j;
  }
  // The fixed variances are squares of single-precision deviations.
  EXPECT_EQ(g.covariance(2, 2), 9.99999974738e-05f);
}

TEST(Kalman, PredictMovesByVelocity) {
  const KalmanFilter kf;
  Gaussian g = kf.initiate({10, 20, 0.5f, 40});
  // Entries 4 to 7 are the per-step velocities of entries 0 to 3, so one predict gives 10 + 1, 20
  // - 2 and 40 + 0.5.
  g.mean[4] = 1;
  g.mean[5] = -2;
  g.mean[7] = 0.5f;
  const Gaussian p = kf.predict(g.mean, g.covariance);
  EXPECT_EQ(p.mean, (Mean{11, 18, 0.5f, 40.5f, 1, -2, 0, 0.5f}));
  EXPECT_GT(p.covariance(0, 0), g.covariance(0, 0));
}

TEST(Kalman, BoxConversions) {
  // With height 0 the aspect ratio is divided by 1e-6 instead, while z[3] keeps the 0.
  const Xyah z = to_xyah({10, 20, 30, 0});
  EXPECT_EQ(z[2], 30 / 1e-6f);
  EXPECT_EQ(z[3], 0.0f);
  const Tlwh t = to_tlwh({100, 50, 0.5f, 40, 0, 0, 0, 0});
  EXPECT_EQ(t, (Tlwh{90, 30, 20, 40}));
  EXPECT_EQ(to_xyah({10, 20, 30, 60}), (Xyah{25, 50, 0.5f, 60}));
}

TEST(Kalman, UpdateWithPredictedMeasurementKeepsMeanAndShrinksCovariance) {
  const KalmanFilter kf;
  const Gaussian g = kf.initiate({100, 50, 0.5f, 40});
  const Gaussian u = kf.update(g.mean, g.covariance, {100, 50, 0.5f, 40});
  EXPECT_EQ(u.mean, g.mean);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(u.covariance(i, i), g.covariance(i, i)) << i;
  // The initial covariance has no position-velocity terms, so one measurement need not shrink the
  // velocity variances: LE, not LT.
  for (std::size_t i = 4; i < 8; ++i) EXPECT_LE(u.covariance(i, i), g.covariance(i, i)) << i;
}

TEST(Kalman, SingularInnovationFallsBackToIdentity) {
  // Zero covariance and zero height: S = R has zeros on its diagonal.
  const KalmanFilter kf;
  const Mean mean{0, 0, 1, 0, 0, 0, 0, 0};
  const Gaussian u = kf.update(mean, Covariance{}, {2, 3, 1, 0});
  // K = (P H^T) S^-1 = 0, so nothing moves and nothing fails.
  EXPECT_EQ(u.mean, mean);
}

TEST(Matrix, InverseByCofactors) {
  Mat<4, 4> m = Mat<4, 4>::diagonal({2, 4, 0.5f, 1});
  m(0, 1) = 1;
  Mat<4, 4> inv;
  ASSERT_TRUE(inverse4(m, inv));
  const Mat<4, 4> id = m * inv;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(id(i, j), i == j ? 1.0f : 0.0f);
  EXPECT_EQ(inv(0, 1), -0.125f);  // -C[1][0] / det = -(1 * 0.5 * 1) / 4
}

TEST(Matrix, ZeroDeterminantGivesIdentity) {
  Mat<4, 4> m = Mat<4, 4>::diagonal({1, 1, 1, 1});
  // Negative zero compares equal to zero, so this determinant must be refused as well.
  m(3, 3) = -0.0f;
  Mat<4, 4> inv;
  EXPECT_FALSE(inverse4(m, inv));
  EXPECT_EQ((inverse4_or_identity(m).a), (Mat<4, 4>::identity().a));
}

TEST(Matrix, DenseProductPropagatesInfinity) {
  Mat<2, 2> a = Mat<2, 2>::identity();
  a(0, 0) = std::numeric_limits<float>::infinity();
  // Row 0 sums inf * 0 + 0 * 1; a product that skipped zero factors would lose the NaN.
  const Vec<2> v = a * Vec<2>{0, 1};
  EXPECT_TRUE(std::isnan(v[0]));  // inf * 0 enters the sum
  EXPECT_EQ(v[1], 1.0f);
}

}  // namespace
}  // namespace kestrix
