// The filter's structured products must equal the literal dense products
// bit for bit, for any values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trackers/common/kalman_track.h"
#include "utils/kalman.h"
#include "utils/simd.h"

namespace kestrix {
namespace {

// Equal bit for bit, except that any NaN equals any NaN: which NaN payload
// and sign survive a sum depends on the operand order a compiler picks for
// a commutative addition.
template <std::size_t N>
bool same_bits(const std::array<float, N>& a, const std::array<float, N>& b) {
  for (std::size_t i = 0; i < N; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

Mat<4, 4> literal_noise(float h, float sp) {
  const float r = sp * h;
  return Mat<4, 4>::diagonal({r * r, r * r, 1e-1f * 1e-1f, r * r});
}

// Values that stress the identities: signed zeros, subnormals, huge values
// whose sums overflow, infinities and NaN.
float odd_value(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 11);
  std::normal_distribution<float> normal(0.0f, 50.0f);
  switch (pick(rng)) {
    case 0: return -0.0f;
    case 1: return 0.0f;
    case 2: return 1e-42f;
    case 3: return -2e38f;
    case 4: return 3e38f;
    case 5: return std::numeric_limits<float>::infinity();
    case 6: return std::numeric_limits<float>::quiet_NaN();
    default: return normal(rng);
  }
}

// Restores the vector target a test forced.
class TargetGuard {
 public:
  TargetGuard() : saved_(simd::active()) {}
  ~TargetGuard() { simd::force(saved_); }

 private:
  simd::Target saved_;
};

std::vector<simd::Target> supported_targets() {
  std::vector<simd::Target> out;
  for (const simd::Target t : {simd::Target::Baseline, simd::Target::Avx2})
    if (simd::supported(t)) out.push_back(t);
  return out;
}

void check_structured_products_equal_dense_ones() {
  const KalmanFilter kf;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 30.0f);
  for (int trial = 0; trial < 4000; ++trial) {
    const bool odd = trial % 2 == 1;
    const int odd_entries = odd ? 1 + trial % 5 : 0;
    Mean mean;
    Covariance cov;
    for (float& v : mean) v = normal(rng);
    for (float& v : cov.a) v = normal(rng);
    for (int k = 0; k < odd_entries; ++k) {
      cov.a[rng() % 64] = odd_value(rng);
      if (k == 0) mean[rng() % 8] = odd_value(rng);
    }
    const Xyah z{normal(rng), normal(rng), normal(rng), normal(rng)};

    const Gaussian p = kf.predict(mean, cov);
    const float h = mean[3];
    const float sp = h * 0.05f, sv = h * 0.00625f;
    const Covariance q = Covariance::diagonal(
        {sp * sp, sp * sp, 1e-2f * 1e-2f, sp * sp, sv * sv, sv * sv, 1e-5f * 1e-5f, sv * sv});
    const Mean literal_mean = kf.motion_mat * mean;
    const Covariance literal_cov = (kf.motion_mat * cov) * transpose(kf.motion_mat) + q;
    ASSERT_TRUE(same_bits(p.mean, literal_mean)) << trial;
    ASSERT_TRUE(same_bits(p.covariance.a, literal_cov.a)) << trial;

    const Projection proj = kf.project(mean, cov);
    ASSERT_TRUE(same_bits(proj.mean, kf.update_mat * mean)) << trial;
    const Mat<4, 4> s =
        (kf.update_mat * cov) * transpose(kf.update_mat) + literal_noise(mean[3], 0.05f);
    ASSERT_TRUE(same_bits(proj.covariance.a, s.a)) << trial;

    const Gaussian u = kf.update(mean, cov, z);
    const Mat<8, 4> gain = (cov * transpose(kf.update_mat)) * inverse4_or_identity(s);
    const Mean um = mean + gain * (z - proj.mean);
    const Covariance uc = cov - (gain * s) * transpose(gain);
    ASSERT_TRUE(same_bits(u.mean, um)) << trial;
    ASSERT_TRUE(same_bits(u.covariance.a, uc.a)) << trial;

    // The camera-motion warp, a dense product, on the same odd values.
    const CameraMotion motion{normal(rng), normal(rng), normal(rng),
                              normal(rng), odd ? odd_value(rng) : normal(rng), normal(rng)};
    KalmanTrack warped{mean, cov};
    warped.apply_camera_motion(motion);
    const float scale = std::sqrt(std::fabs(motion[0] * motion[4] - motion[1] * motion[3]));
    Mat<8, 8> w;
    w(0, 0) = w(4, 4) = motion[0];
    w(0, 1) = w(4, 5) = motion[1];
    w(1, 0) = w(5, 4) = motion[3];
    w(1, 1) = w(5, 5) = motion[4];
    w(2, 2) = w(6, 6) = 1.0f;
    w(3, 3) = w(7, 7) = scale;
    ASSERT_TRUE(same_bits(warped.covariance.a, ((w * cov) * transpose(w)).a)) << trial;
  }
}

// Every vector target the processor runs must give the literal values.
TEST(KalmanEquivalence, StructuredProductsEqualDenseOnes) {
  const TargetGuard guard;
  for (const simd::Target t : supported_targets()) {
    SCOPED_TRACE(std::string(simd::name(t)));
    ASSERT_TRUE(simd::force(t));
    check_structured_products_equal_dense_ones();
  }
}

TEST(KalmanEquivalence, DenseProductKeepsSumOrder) {
  // (1e8 + 1) - 1e8 in float is 0, while 1 + (1e8 - 1e8) is 1: the sum over k
  // must run left to right.
  Mat<1, 3> a;
  a.a = {1e8f, 1.0f, -1e8f};
  Mat<3, 1> b;
  b.a = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ((a * b)(0, 0), 0.0f);
  a.a = {1.0f, 1e8f, -1e8f};
  EXPECT_EQ((a * b)(0, 0), 0.0f);
  a.a = {1e8f, -1e8f, 1.0f};
  EXPECT_EQ((a * b)(0, 0), 1.0f);
}

}  // namespace
}  // namespace kestrix
