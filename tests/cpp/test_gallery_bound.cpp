// Gallery distances with a bound: distance_within may skip a track's scan
// only where the bound proves the distance beyond the limit, so every cell
// must be the literal distance(), bit for bit, or kNoSamples where the
// literal distance exceeds the limit. Scenes put features exactly at the
// bound, and every check runs on each supported vector unit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "floats.h"
#include "simd_targets.h"
#include "trackers/common/gallery.h"
#include "utils/features.h"

namespace kestrix {
namespace {

using testing::kNan;
using testing::kInf;

using testing::for_each_simd_target;
using Floats = std::vector<float>;

EmbeddingList list_of(const std::vector<Floats>& vectors) {
  EmbeddingList out;
  for (const Floats& v : vectors) {
    for (const float x : v) out.push_value(x);
    out.end_embedding();
  }
  return out;
}

// Checks every cell of both forms of distance_within against distance();
// returns how many cells the bound ruled out.
std::size_t expect_within(const NearestNeighborDistanceMetric& m, const EmbeddingList& features,
                          const std::vector<std::uint64_t>& ids, float limit) {
  CostMatrix literal, fast;
  m.distance(features, ids, literal);
  m.distance_within(features, ids, limit, fast);
  EXPECT_EQ(fast.rows(), ids.size());
  EXPECT_EQ(fast.cols(), features.size());
  std::size_t ruled_out = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = 0; j < features.size(); ++j) {
      const float lit = literal(i, j), got = fast(i, j);
      const float single =
          m.distance_within(m.target(ids[i]), features[j], l2_norm(features[j]), limit);
      SCOPED_TRACE(::testing::Message() << "cell (" << i << ", " << j << "), limit " << limit
                                        << ", literal " << lit);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(single), std::bit_cast<std::uint32_t>(got));
      if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(lit)) continue;
      ruled_out += 1;
      EXPECT_EQ(got, kNoSamples);
      EXPECT_GT(lit, limit);
    }
  }
  return ruled_out;
}

// An orthonormal pair in `dim` dimensions (dim >= 2), in double.
std::pair<std::vector<double>, std::vector<double>> random_plane(std::mt19937& rng,
                                                                 std::size_t dim) {
  std::normal_distribution<double> g;
  std::vector<double> a(dim), b(dim);
  for (auto& x : a) x = g(rng);
  for (auto& x : b) x = g(rng);
  double na = 0, ab = 0;
  for (std::size_t k = 0; k < dim; ++k) na += a[k] * a[k];
  for (auto& x : a) x /= std::sqrt(na);
  for (std::size_t k = 0; k < dim; ++k) ab += a[k] * b[k];
  for (std::size_t k = 0; k < dim; ++k) b[k] -= ab * a[k];
  double nb = 0;
  for (const double x : b) nb += x * x;
  for (auto& x : b) x /= std::sqrt(nb);
  return {a, b};
}

// The vector at `angle` in the plane, times `scale`, rounded to float.
Floats at_angle(const std::pair<std::vector<double>, std::vector<double>>& plane, double angle,
             double scale) {
  Floats v(plane.first.size());
  for (std::size_t k = 0; k < v.size(); ++k)
    v[k] = static_cast<float>(scale * (std::cos(angle) * plane.first[k] +
                                       std::sin(angle) * plane.second[k]));
  return v;
}

// A gallery filling the cone of half-angle `spread` around a random
// direction (both rims included, norms from 1e-3 to 1e3), and features
// just inside, at and just outside the angle where the edge sample's
// distance is `tau`, and far outside it. Each feature's literal distance
// is then used as the limit: the bound must never rule out a distance
// equal to the limit, and must rule out the far ones.
struct ConeCase {
  std::string name;
  std::size_t dim;
  double spread;  // radians
  double tau;
};

class GalleryBoundAtTheEdge : public ::testing::TestWithParam<ConeCase> {};

TEST_P(GalleryBoundAtTheEdge, RulesOutOnlyDistancesBeyondTheLimit) {
  const ConeCase& c = GetParam();
  for_each_simd_target([&](simd::Target) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t ruled_out = 0;
    for (int trial = 0; trial < 12; ++trial) {
      const auto plane = random_plane(rng, c.dim);
      auto scale = [&] { return std::pow(10.0, -3.0 + 6.0 * unit(rng)); };
      NearestNeighborDistanceMetric m(100, 0.2f);
      m.keep_bounds();
      // Symmetric about the first direction of the plane, so that the mean
      // direction is the axis and the edge samples lie on the cone's rim.
      for (const double r : {1.0, unit(rng), unit(rng), 0.0}) {
        m.add_sample(1, at_angle(plane, r * c.spread, scale()));
        m.add_sample(1, at_angle(plane, -r * c.spread, scale()));
      }
      // As tight as the bound gets (add_sample leaves it looser).
      m.rebuild_bounds();
      const double edge = c.spread + std::acos(1.0 - c.tau);
      std::vector<Floats> features;
      for (const double d : {-1e-3, -1e-6, -1e-7, 0.0, 1e-7, 1e-6, 1e-3, 0.4})
        features.push_back(at_angle(plane, edge + d, scale()));
      const EmbeddingList f = list_of(features);
      const std::vector<std::uint64_t> ids{1};
      for (std::size_t j = 0; j < features.size(); ++j) {
        const float d = m.distance(1, features[j]);
        for (const float limit : {d, std::nextafter(d, -1.0f), std::nextafter(d, 3.0f)})
          ruled_out += expect_within(m, f, ids, limit);
      }
    }
    // The far features lie well beyond every limit below 1.
    if (c.spread + std::acos(1.0 - c.tau) + 0.4 < 3.0) {
      EXPECT_GT(ruled_out, 0u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cones, GalleryBoundAtTheEdge,
    ::testing::Values(ConeCase{"point_tau_0_2", 128, 0.0, 0.2},
                      ConeCase{"narrow_tau_0_2", 128, 0.1, 0.2},
                      ConeCase{"wide_tau_0_2", 128, 0.6, 0.2},
                      ConeCase{"wide_tau_0_01", 128, 0.6, 0.01},
                      ConeCase{"very_wide_tau_0_5", 128, 1.2, 0.5},
                      ConeCase{"narrow_tau_0_9", 64, 0.1, 0.9},
                      ConeCase{"tiny_tau", 128, 0.3, 1e-6},
                      ConeCase{"odd_length", 7, 0.3, 0.2},
                      ConeCase{"long", 2048, 0.3, 0.2}),
    [](const auto& info) { return info.param.name; });

// Clustered galleries and features, some close to a gallery and some far,
// with one change applied; every limit from the table.
enum class Twist {
  None,
  NanSample,          // one sample of a gallery holds a NaN
  InfiniteSample,     // one sample holds an infinity
  NanFeature,         // features hold NaN
  ZeroAndEmpty,       // zero and empty features and a zero sample
  TinyAndHugeNorms,   // norms below 2^-19 and above 2^40
  OtherLengths,       // features and samples shorter and longer than the rest
  OppositeSamples,    // a gallery of a vector and its opposite (no mean direction)
  LatticeTies,        // small integer vectors: many exactly equal distances
  ManyDirections,     // galleries spread over several far-apart directions
};

struct TwistCase {
  std::string name;
  Twist twist;
};

class GalleryBoundValues : public ::testing::TestWithParam<TwistCase> {};

Floats scaled(Floats v, float s) {
  for (float& x : v) x *= s;
  return v;
}

TEST_P(GalleryBoundValues, SameCellsAsTheLiteralScan) {
  const Twist twist = GetParam().twist;
  constexpr std::size_t kDim = 16;
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  auto random_vec = [&] {
    Floats v(kDim);
    for (float& x : v) x = twist == Twist::LatticeTies ? std::round(2.0f * g(rng)) : g(rng);
    return v;
  };
  auto near = [&](const Floats& p, float noise) {
    Floats v = p;
    for (float& x : v) x = twist == Twist::LatticeTies ? x : x + noise * g(rng);
    return v;
  };
  std::vector<Floats> prototypes;
  for (int i = 0; i < 6; ++i) prototypes.push_back(random_vec());

  NearestNeighborDistanceMetric m(100, 0.2f);
  std::vector<std::uint64_t> ids{1, 2, 3, 4, 5, 6, 99};  // 99 has no gallery
  for (std::uint64_t id = 1; id <= 6; ++id) {
    const Floats& p = prototypes[id - 1];
    for (int k = 0; k < 5; ++k) {
      const Floats s = twist == Twist::ManyDirections ? prototypes[(id + k) % 6] : p;
      m.add_sample(id, scaled(near(s, 0.1f), 0.5f + float(k)));
    }
  }
  std::vector<Floats> features;
  for (const Floats& p : prototypes) {
    features.push_back(near(p, 0.05f));
    features.push_back(near(p, 0.6f));
    features.push_back(scaled(p, -3.0f));
  }
  for (int k = 0; k < 4; ++k) features.push_back(random_vec());

  switch (twist) {
    case Twist::None:
    case Twist::LatticeTies:
    case Twist::ManyDirections:
      break;
    case Twist::NanSample: {
      Floats s = near(prototypes[0], 0.05f);
      s[3] = kNan;
      m.add_sample(1, s);
      break;
    }
    case Twist::InfiniteSample: {
      Floats s = near(prototypes[1], 0.05f);
      s[0] = -kInf;
      m.add_sample(2, s);
      break;
    }
    case Twist::NanFeature:
      features[0][2] = kNan;
      features[4][0] = kNan;
      break;
    case Twist::ZeroAndEmpty:
      features.push_back(Floats(kDim, 0.0f));
      features.push_back(Floats{});
      features.push_back(Floats(kDim, -0.0f));
      m.add_sample(3, Floats(kDim, 0.0f));
      break;
    case Twist::TinyAndHugeNorms:
      features.push_back(scaled(near(prototypes[2], 0.05f), 1e-7f));
      features.push_back(scaled(near(prototypes[2], 0.05f), 1e12f));
      features.push_back(scaled(near(prototypes[3], 0.05f), 1e-30f));
      m.add_sample(4, scaled(near(prototypes[3], 0.05f), 1e-7f));
      m.add_sample(5, scaled(near(prototypes[4], 0.05f), 1e13f));
      break;
    case Twist::OtherLengths: {
      Floats shorter = near(prototypes[0], 0.05f), longer = near(prototypes[1], 0.05f);
      shorter.resize(kDim - 3);
      longer.push_back(0.5f);
      features.push_back(shorter);
      features.push_back(longer);
      Floats sample = near(prototypes[2], 0.05f);
      sample.resize(kDim + 2, 1.0f);
      m.add_sample(3, sample);
      break;
    }
    case Twist::OppositeSamples:
      m.add_sample(7, prototypes[0]);
      m.add_sample(7, scaled(prototypes[0], -1.0f));
      ids.push_back(7);
      break;
  }
  const EmbeddingList f = list_of(features);
  const float limits[] = {-1.0f, 0.0f, 1e-30f, 0.05f, 0.2f, 0.5f, 0.9999999f,
                          1.0f,  2.0f, kNan,   kInf,  kNoSamples};
  // Without bounds every cell is scanned.
  for (const float limit : limits) EXPECT_EQ(expect_within(m, f, ids, limit), 0u);
  m.keep_bounds();
  for_each_simd_target([&](simd::Target) {
    std::size_t ruled_out = 0;
    for (const float limit : limits) ruled_out += expect_within(m, f, ids, limit);
    EXPECT_GT(ruled_out, 0u);  // the galleries left clean still use the bound
  });
}

INSTANTIATE_TEST_SUITE_P(
    Values, GalleryBoundValues,
    ::testing::Values(TwistCase{"plain", Twist::None}, TwistCase{"nan_sample", Twist::NanSample},
                      TwistCase{"infinite_sample", Twist::InfiniteSample},
                      TwistCase{"nan_feature", Twist::NanFeature},
                      TwistCase{"zero_and_empty", Twist::ZeroAndEmpty},
                      TwistCase{"tiny_and_huge_norms", Twist::TinyAndHugeNorms},
                      TwistCase{"other_lengths", Twist::OtherLengths},
                      TwistCase{"opposite_samples", Twist::OppositeSamples},
                      TwistCase{"lattice_ties", Twist::LatticeTies},
                      TwistCase{"many_directions", Twist::ManyDirections}),
    [](const auto& info) { return info.param.name; });

// The bound follows a gallery through appends, drops at the budget and
// rebuilds: a track that drifts to another appearance, one that switches
// identity, one that keeps its own, and a budget of 0.
TEST(GalleryBound, FollowsGalleriesThroughTheirLives) {
  constexpr std::size_t kDim = 32;
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  auto random_vec = [&] {
    Floats v(kDim);
    for (float& x : v) x = g(rng);
    return v;
  };
  for (const std::uint64_t budget : {0u, 1u, 3u, 100u}) {
    SCOPED_TRACE(::testing::Message() << "budget " << budget);
    NearestNeighborDistanceMetric m(budget, 0.2f);
    m.keep_bounds();
    Floats a = random_vec(), b = random_vec(), c = random_vec();
    const std::vector<std::uint64_t> ids{1, 2, 3};
    std::size_t ruled_out = 0;
    for (int round = 0; round < 40; ++round) {
      const float t = float(round) / 40.0f;  // track 1 drifts from a to b
      Floats drift(kDim);
      for (std::size_t k = 0; k < kDim; ++k) drift[k] = (1 - t) * a[k] + t * b[k] + 0.1f * g(rng);
      m.add_sample(1, drift);
      Floats own = c;
      for (float& x : own) x += 0.1f * g(rng);
      m.add_sample(2, round % 10 < 5 ? own : b);  // switches back and forth
      m.add_sample(3, own);
      std::vector<Floats> features{drift, own, b, random_vec(), random_vec()};
      for (Floats& v : features)
        for (float& x : v) x += 0.2f * g(rng);
      const EmbeddingList f = list_of(features);
      for_each_simd_target([&](simd::Target) {
        for (const float limit : {0.2f, 0.5f, 0.05f}) ruled_out += expect_within(m, f, ids, limit);
      });
    }
    if (budget > 0) {
      EXPECT_GT(ruled_out, 0u);
    }
  }
}

// A full gallery of one appearance that takes in a stray sample between
// rebuilds (a false detection matched, a brief swap) keeps ruling out
// features far from both; more strays than cones stay exact.
TEST(GalleryBound, StraySamplesDoNotDisarmTheBound) {
  constexpr std::size_t kDim = 128, kBudget = 100;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  auto random_vec = [&](const Floats* around, float noise) {
    Floats v(kDim);
    for (std::size_t k = 0; k < kDim; ++k) v[k] = (around ? (*around)[k] : 0.0f) + noise * g(rng);
    return v;
  };
  const Floats own = random_vec(nullptr, 1.0f);
  NearestNeighborDistanceMetric m(kBudget, 0.2f);
  m.keep_bounds();
  for (std::size_t k = 0; k < kBudget; ++k) m.add_sample(1, random_vec(&own, 0.02f));
  std::vector<Floats> features{random_vec(&own, 0.02f)};
  for (int k = 0; k < 20; ++k) features.push_back(random_vec(nullptr, 1.0f));
  const EmbeddingList f = list_of(features);
  for (int strays = 1; strays <= 5; ++strays) {
    SCOPED_TRACE(::testing::Message() << strays << " strays");
    m.add_sample(1, random_vec(nullptr, 1.0f));
    for_each_simd_target([&](simd::Target) {
      const std::size_t ruled_out = expect_within(m, f, {1}, 0.2f);
      // The strays up to the spare cones each get their own; later ones
      // widen a cone and may cost the bound its proofs until a rebuild.
      if (strays <= 3) {
        EXPECT_EQ(ruled_out, features.size() - 1);
      }
    });
  }
}

// Full galleries of embeddings like real ones (unit length; random or
// non-negative directions, little or much noise per dimension): every cell
// of distance_within, scanned or ruled out, against the literal distance().
// Limits include the literal distances themselves and their neighbours (the
// gate's edge); samples repeat and features equal samples (ties).
struct RegimeCase {
  std::string name;
  std::size_t dim;
  bool non_negative;
  float noise;
};

class GalleryRegimesEquivalence : public ::testing::TestWithParam<RegimeCase> {};

TEST_P(GalleryRegimesEquivalence, SameCellsAsTheLiteralScan) {
  const RegimeCase& c = GetParam();
  std::mt19937 rng(9);
  std::normal_distribution<float> g;
  auto unit = [](Floats v) {
    double ss = 0.0;
    for (const float x : v) ss += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(ss));
    return v;
  };
  auto direction = [&] {
    Floats v(c.dim);
    for (float& x : v) x = c.non_negative ? std::abs(g(rng)) : g(rng);
    return unit(v);
  };
  auto observe = [&](const Floats& d) {
    Floats v = d;
    for (float& x : v) {
      x += c.noise * g(rng);
      if (c.non_negative && x < 0.0f) x = 0.0f;
    }
    return unit(v);
  };
  constexpr std::size_t kTracks = 12, kBudget = 100;
  NearestNeighborDistanceMetric m(kBudget, 0.2f);
  m.keep_bounds();
  std::vector<Floats> directions;
  std::vector<std::uint64_t> ids;
  Floats repeated;
  for (std::uint64_t id = 1; id <= kTracks; ++id) {
    directions.push_back(direction());
    ids.push_back(id);
    for (std::size_t k = 0; k < kBudget + 10; ++k) {
      const Floats s = observe(directions.back());
      m.add_sample(id, s);
      if (k == kBudget) repeated = s, m.add_sample(id, s);  // the same sample twice
    }
  }
  std::vector<Floats> features;
  for (const Floats& d : directions) features.push_back(observe(d));
  for (int k = 0; k < 5; ++k) features.push_back(direction());  // nobody's
  features.push_back(repeated);                                // distance 0, twice
  const EmbeddingList f = list_of(features);
  CostMatrix literal;
  m.distance(f, ids, literal);
  std::vector<float> limits{0.0f, 0.05f, 0.2f, 0.3f, 0.5f, 0.7f};
  for (std::size_t j = 0; j < 3; ++j) {
    const float d = literal(j, j);
    limits.insert(limits.end(), {d, std::nextafter(d, -1.0f), std::nextafter(d, 2.0f)});
    const float other = literal((j + 1) % kTracks, j);
    limits.insert(limits.end(), {other, std::nextafter(other, -1.0f)});
  }
  for_each_simd_target([&](simd::Target) {
    for (const float limit : limits) expect_within(m, f, ids, limit);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Regimes, GalleryRegimesEquivalence,
    ::testing::Values(RegimeCase{"random_0_02", 128, false, 0.02f},
                      RegimeCase{"random_0_1", 128, false, 0.1f},
                      RegimeCase{"non_negative_0_02", 128, true, 0.02f},
                      RegimeCase{"non_negative_0_1", 128, true, 0.1f},
                      RegimeCase{"non_negative_0_1_long", 512, true, 0.1f},
                      RegimeCase{"random_0_02_odd_length", 129, false, 0.02f}),
    [](const auto& info) { return info.param.name; });

TEST(SimdTargets, BaselineAlwaysThereAndForcingSticks) {
  const auto targets = testing::supported_targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], simd::Target::Baseline);
  for_each_simd_target([](simd::Target t) { EXPECT_EQ(simd::active(), t); });
}

}  // namespace
}  // namespace kestrix
