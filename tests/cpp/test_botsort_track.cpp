/*
 * Checks how a track's appearance feature starts and then changes as detections are absorbed. The
 * first embedding is normalised and taken as it is; later ones are blended in, and a detection
 * without one leaves the feature alone. The blend is compared bit for bit with a plain version
 * written here, so an optimised implementation must keep the same rounding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "trackers/botsort/track.h"
#include "utils/features.h"

namespace kestrix::botsort {
namespace {

using Floats = std::vector<float>;

// Comparing floats with == would fail on equal NaNs and would accept -0.0 for 0.0; comparing bit
// patterns does neither.
std::vector<std::uint32_t> bits(const Floats& v) {
  std::vector<std::uint32_t> out;
  for (const float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// The blend written plainly: normalise the embedding, mix the common prefix
// 0.9 / (1 - 0.9), normalise the whole feature.
Floats literal_blend(Floats feature, const Floats& embedding) {
  // The embedding is normalised over its full length before the prefix is mixed, so in {0.1, 0.2,
  // 0.3, 100} the fourth value shrinks the other three although it is never blended itself.
  const Floats f = l2_normalize(embedding);
  // Entries beyond a shorter embedding keep their old value without the 0.9 factor. The weight
  // stays written as 1.0f - 0.9f because that differs from 0.1f in the last bits.
  for (std::size_t k = 0; k < std::min(f.size(), feature.size()); ++k)
    feature[k] = feature[k] * 0.9f + f[k] * (1.0f - 0.9f);
  return l2_normalize(feature);
}

TEST(BotSortTrack, AbsorbBlendsTheFeatureExactlyAsTheLiteralFormula) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const KalmanFilter kf;
  const Floats start{0.6f, 0.0f, 0.8f};
  for (const Floats& e : std::vector<Floats>{{0.0f, 1.0f},
                                             {3.0f, -4.0f, 12.0f},
                                             {0.1f, 0.2f, 0.3f, 100.0f},
                                             {1e-13f, 0.0f, 0.0f},  // too short to scale
                                             {0.0f, 0.0f, 0.0f},
                                             {},
                                             {nan, 1.0f, 0.0f}}) {
    botsort::Track t;
    t.feature = start;
    const Floats emb = e;
    Detection d{4, std::span<const float>(emb), {0, 0, 10, 20}, 5, 0.7f};
    t.absorb(d, 3, kf);
    ASSERT_TRUE(t.feature.has_value());
    // The feature keeps its own length, whether the embedding is shorter, longer or empty.
    EXPECT_EQ(t.feature->size(), 3u);
    EXPECT_EQ(bits(*t.feature), bits(literal_blend(start, e)));
    EXPECT_EQ(t.class_id, 5);
    EXPECT_EQ(t.det_index, 4);
    EXPECT_EQ(t.last_frame, 3u);
  }
}

TEST(BotSortTrack, FeatureComesFromTheFirstEmbeddingAndStaysWithoutOne) {
  const KalmanFilter kf;
  const Floats emb{0.0f, 5.0f};
  Detection plain{0, std::nullopt, {0, 0, 10, 20}, 1, 0.9f};
  Detection with{1, std::span<const float>(emb), {0, 0, 10, 20}, 2, 0.9f};

  botsort::Track t = botsort::Track::start_track(plain, 1, 1, kf);
  EXPECT_FALSE(t.feature.has_value());
  // There is no feature to blend with yet, so {0, 5} is only normalised, to {0, 1}.
  t.absorb(with, 2, kf);
  EXPECT_EQ(*t.feature, (Floats{0.0f, 1.0f}));
  t.absorb(plain, 3, kf);
  EXPECT_EQ(*t.feature, (Floats{0.0f, 1.0f}));
  EXPECT_EQ(*botsort::Track::start_track(with, 2, 1, kf).feature, (Floats{0.0f, 1.0f}));
}

}  // namespace
}  // namespace kestrix::botsort
