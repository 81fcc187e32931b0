/*
 * Checks appearance distances and camera-motion updates on inputs small enough to work out by
 * hand. Samples go into a nearest-neighbour metric under a track id, and cosine distances come
 * back as a matrix with one row per id and one column per embedding, or as one value for a single
 * id. The camera tests warp a fresh Kalman state by a six-value affine motion and compare its
 * mean, parts of its covariance and the returned box. The comparisons are exact, so even a change
 * in rounding can fail them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "trackers/common/kalman_track.h"
#include "trackers/common/gallery.h"
#include "utils/features.h"

namespace kestrix {
namespace {

// An empty inner list still reaches end_embedding(), so it becomes a zero-length embedding with
// its own column rather than vanishing.
EmbeddingList embeddings(std::initializer_list<std::initializer_list<float>> list) {
  EmbeddingList out;
  for (const auto& e : list) {
    for (float v : e) out.push_value(v);
    out.end_embedding();
  }
  return out;
}

TEST(L2Normalize, ScalesOrLeavesTinyVectors) {
  EXPECT_EQ(l2_normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(l2_normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
  // Dividing by the norm would give 1, so getting 1e-13 back shows that a vector this short is
  // left unscaled.
  EXPECT_EQ(l2_normalize(std::vector<float>{1e-13f}), (std::vector<float>{1e-13f}));
  EXPECT_TRUE(l2_normalize(std::vector<float>{}).empty());
}

TEST(NearestNeighbor, DistancesToOneSample) {
  NearestNeighborDistanceMetric metric(100, 0.2f);
  // The second argument is the list of active ids; an id left out of it loses its samples.
  metric.add_samples(std::vector<std::pair<std::uint64_t, std::vector<float>>>{{7, {1, 0}}},
                     std::vector<std::uint64_t>{7});
  const EmbeddingList f = embeddings({{2, 0}, {0, 5}, {-1, 0}, {0, 0}, {}, {1, 0, 1}});
  CostMatrix d;
  metric.distance(f, std::vector<std::uint64_t>{7, 8}, d);
  ASSERT_EQ(d.rows(), 2u);
  // Lengths cancel out: {2, 0} points along the sample, so 1 - 1 = 0; {0, 5} is perpendicular, 1 -
  // 0 = 1; {-1, 0} is opposite, 1 + 1 = 2.
  EXPECT_EQ(d(0, 0), 0.0f);
  EXPECT_EQ(d(0, 1), 1.0f);
  EXPECT_EQ(d(0, 2), 2.0f);
  EXPECT_EQ(d(0, 3), 1.0f);  // norm below 1e-6
  EXPECT_EQ(d(0, 4), 1.0f);  // empty feature
  EXPECT_EQ(d(0, 5), 1.0f - 1.0f / std::sqrt(2.0f));  // prefix dot, whole norms
  for (std::size_t j = 0; j < f.size(); ++j) EXPECT_EQ(d(1, j), kNoSamples);  // no entry
}

TEST(NearestNeighbor, EmptyShapes) {
  NearestNeighborDistanceMetric metric(100, 0.2f);
  CostMatrix d;
  metric.distance(embeddings({{1}}), std::vector<std::uint64_t>{}, d);
  EXPECT_EQ(d.rows(), 0u);
  metric.distance(EmbeddingList{}, std::vector<std::uint64_t>{1, 2}, d);
  EXPECT_EQ(d.rows(), 2u);
  EXPECT_EQ(d.cols(), 0u);
  metric.distance(embeddings({{1}, {2}}), std::vector<std::uint64_t>{3}, d);
  // An id without samples gets the largest finite float, not infinity.
  EXPECT_EQ(d(0, 0), 3.4028235e38f);
}

TEST(NearestNeighbor, BudgetKeepsNewestAndPruningFollowsActiveList) {
  NearestNeighborDistanceMetric metric(2, 0.2f);
  metric.add_samples(std::vector<std::pair<std::uint64_t, std::vector<float>>>{
                         {7, {1, 0}}, {7, {0, 1}}, {7, {-1, 0}}},
                     std::vector<std::uint64_t>{7});
  EXPECT_EQ(metric.sample_count(7), 2u);
  // The budget of 2 leaves [0, 1] and [-1, 0], at distances 1 and 2 from the query; the smaller
  // one is returned.
  EXPECT_EQ(metric.distance(7, std::vector<float>{1, 0}), 1.0f);  // [1, 0] was dropped

  NearestNeighborDistanceMetric none(0, 0.2f);
  none.add_samples(std::vector<std::pair<std::uint64_t, std::vector<float>>>{{7, {1, 0}}},
                   std::vector<std::uint64_t>{7});
  EXPECT_EQ(none.sample_count(7), 0u);
  EXPECT_EQ(none.distance(7, std::vector<float>{1, 0}), kNoSamples);

  // Id 7 is missing from the active list, so both its older samples and the one added in this very
  // call are gone.
  metric.add_samples(std::vector<std::pair<std::uint64_t, std::vector<float>>>{{7, {1, 0}}},
                     std::vector<std::uint64_t>{8});
  EXPECT_EQ(metric.sample_count(7), 0u);
  EXPECT_EQ(metric.distance(7, std::vector<float>{1, 0}), kNoSamples);
}

KalmanTrack track() {
  // The state is centre x, centre y, aspect ratio, height, then their velocities in the same
  // order. The velocities are set by hand so that a warp has something visible to change.
  const KalmanFilter kf;
  const Gaussian g = kf.initiate({100, 50, 0.5f, 40});
  KalmanTrack t{g.mean, g.covariance};
  t.mean[4] = 2;
  t.mean[5] = 3;
  t.mean[7] = 1;
  return t;
}

TEST(CameraMotion, TranslationMovesCentreOnly) {
  KalmanTrack t = track();
  const KalmanTrack before = t;
  // The motion is a 2 x 3 matrix in row order, so x = 100 + 5 and y = 50 - 3. The box is 0.5 * 40
  // = 20 wide, which puts its corner at 105 - 10, 47 - 20.
  const Tlwh box = t.apply_camera_motion({1, 0, 5, 0, 1, -3});
  EXPECT_EQ(t.mean, (Mean{105, 47, 0.5f, 40, 2, 3, 0, 1}));
  EXPECT_EQ(t.covariance.a, before.covariance.a);
  EXPECT_EQ(box, (Tlwh{95, 27, 20, 40}));
}

TEST(CameraMotion, ZoomScalesCentreHeightAndVelocities) {
  KalmanTrack t = track();
  const KalmanTrack before = t;
  const Tlwh box = t.apply_camera_motion({2, 0, 0, 0, 2, 0});
  EXPECT_EQ(t.mean, (Mean{200, 100, 0.5f, 80, 4, 6, 0, 2}));
  EXPECT_EQ(box, (Tlwh{180, 60, 40, 80}));
  // Height doubles, so its variance grows by 2 * 2 = 4, while the aspect ratio has no unit of
  // length and keeps its variance.
  EXPECT_EQ(t.covariance(3, 3), before.covariance(3, 3) * 4);
  EXPECT_EQ(t.covariance(2, 2), before.covariance(2, 2));
}

TEST(CameraMotion, RotationMirrorAndSingular) {
  KalmanTrack rot = track();
  rot.apply_camera_motion({0, -1, 0, 1, 0, 0});
  EXPECT_EQ(rot.mean[0], -50.0f);
  EXPECT_EQ(rot.mean[1], 100.0f);
  EXPECT_EQ(rot.mean[3], 40.0f);  // not turned on its side

  KalmanTrack mirror = track();
  // The determinant is -1, yet the height stays positive: the sign of the determinant must not
  // reach the scale.
  mirror.apply_camera_motion({-1, 0, 0, 0, 1, 0});
  EXPECT_EQ(mirror.mean[0], -100.0f);
  EXPECT_EQ(mirror.mean[3], 40.0f);  // s = 1

  KalmanTrack flat = track();
  // The determinant is 1 * 4 - 2 * 2 = 0, so the height scale is 0 and wipes out the height, its
  // velocity and its covariance row.
  flat.apply_camera_motion({1, 2, 0, 2, 4, 0});
  EXPECT_EQ(flat.mean[3], 0.0f);
  EXPECT_EQ(flat.mean[7], 0.0f);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(flat.covariance(3, j), 0.0f);
}

TEST(CameraMotion, IdentityRule) {
  EXPECT_TRUE(is_identity({1, 0, 0, 0, 1, 0}));
  // Negative zero compares equal to zero, so it still counts as identity; a NaN equals nothing and
  // does not.
  EXPECT_TRUE(is_identity({1, -0.0f, 0, -0.0f, 1, -0.0f}));
  EXPECT_FALSE(is_identity({1, 0, NAN, 0, 1, 0}));
  EXPECT_FALSE(effective_motion(CameraMotion{1, 0, 0, 0, 1, 0}).has_value());
  EXPECT_FALSE(effective_motion(std::nullopt).has_value());
  EXPECT_TRUE(effective_motion(CameraMotion{1, 0, 5, 0, 1, 0}).has_value());
}

}  // namespace
}  // namespace kestrix
