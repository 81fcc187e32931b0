// The overlap-indexed matching must give exactly the rows of the dense path.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "utils/assignment.h"
#include "utils/overlap_index.h"

namespace kestrix {
namespace {

// Boxes on a coarse integer lattice (many exact ties and touching edges),
// with some duplicates, degenerate and negative-size boxes.
std::vector<Tlwh> scene(std::mt19937& rng, std::size_t n, float spread, bool untame = false) {
  std::uniform_int_distribution<int> pos(0, static_cast<int>(spread));
  std::uniform_int_distribution<int> size(-2, 12);
  std::uniform_int_distribution<int> kind(0, 19);
  std::vector<Tlwh> out;
  for (std::size_t i = 0; i < n; ++i) {
    Tlwh b{float(pos(rng)), float(pos(rng)), float(size(rng)), float(size(rng))};
    if (kind(rng) == 0 && !out.empty()) b = out[rng() % out.size()];  // duplicate
    if (kind(rng) == 1) b[2] = 0;                                     // no width
    if (kind(rng) == 2) b = {b[0] * 0.37f, b[1] * 1.13f, b[2] * 2.5f, b[3] * 0.7f};
    if (kind(rng) == 3) b[2] = 400;                                   // very wide
    if (untame && kind(rng) == 4) {  // NaN, infinite or huge coordinates
      const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                           -std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -3e19f, 2e30f};
      b[rng() % 4] = odd[rng() % 5];
    }
    out.push_back(b);
  }
  return out;
}

void expect_same(const MatchResult& a, const MatchResult& b) {
  EXPECT_EQ(a.matches, b.matches);
  EXPECT_EQ(a.unmatched_rows, b.unmatched_rows);
  EXPECT_EQ(a.unmatched_cols, b.unmatched_cols);
}

TEST(OverlapMatchingEquivalence, SameAsDenseOnRandomCrowds) {
  std::mt19937 rng(7);
  const float max_costs[] = {0.0f, 0.2f, 0.5f, 0.7f, 0.9f, 0.99999994f, 1.0f, 1.5f, -0.5f};
  for (int trial = 0; trial < 300; ++trial) {
    // Every tenth crowd is larger: a grid of many cells; every tenth but
    // one is scanned right up to the limit, or indexed by a grid just above.
    const std::size_t rows = rng() % 60;
    const std::size_t limit = OverlapIndex::kScanLimit;
    const std::size_t cols = trial % 10 == 9   ? 200 + rng() % 200
                             : trial % 10 == 8 ? limit - 2 + rng() % 4
                                               : rng() % 60;
    const float spread = static_cast<float>(5 + rng() % 200);
    const bool untame = trial % 3 == 0;
    const std::vector<Tlwh> a = scene(rng, rows, spread, untame);
    const std::vector<Tlwh> b = scene(rng, cols, spread, untame);
    for (const float mc : max_costs) {
      MatchResult sparse, dense;
      iou_match(a, b, mc, sparse);
      iou_match_dense(a, b, mc, dense);
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " max_cost " << mc);
      expect_same(sparse, dense);
    }
  }
}

TEST(OverlapMatchingEquivalence, NonFiniteBoxesTakeTheDensePath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Tlwh odd : {Tlwh{nan, 0, 10, 10}, Tlwh{0, 0, inf, 10}, Tlwh{0, 0, 3e19f, 3e19f}}) {
    const std::vector<Tlwh> a{{0, 0, 10, 10}, odd, {100, 100, 5, 5}};
    const std::vector<Tlwh> b{{1, 1, 10, 10}, {100, 100, 5, 5}, odd};
    MatchResult sparse, dense;
    iou_match(a, b, 0.7f, sparse);
    iou_match_dense(a, b, 0.7f, dense);
    expect_same(sparse, dense);
  }
  EXPECT_FALSE(tame_box({nan, 0, 1, 1}));
  EXPECT_TRUE(tame_box({-1e6f, 0, 1, 1}));
}

// Every box overlapping the query offered exactly once, by both methods.
void expect_finds_overlaps(const std::vector<Tlwh>& b, const std::vector<Tlwh>& queries) {
  for (const auto method : {OverlapIndex::Method::Scan, OverlapIndex::Method::Grid}) {
    OverlapIndex index;
    index.build(b, method);
    for (const Tlwh& q : queries) {
      std::vector<int> hits(b.size(), 0);
      index.for_each_candidate(q, [&](std::size_t j) { ++hits[j]; });
      for (std::size_t j = 0; j < b.size(); ++j) {
        EXPECT_LE(hits[j], 1);
        if (overlap(q, b[j]).inter > 0) {
          EXPECT_EQ(hits[j], 1) << (method == OverlapIndex::Method::Scan ? "scan" : "grid")
                                << " query " << q[0] << " " << q[1] << " " << q[2] << " " << q[3];
        }
      }
    }
  }
}

TEST(OverlapIndex, FindsEveryOverlappingBoxOnce) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 50; ++trial)
    expect_finds_overlaps(scene(rng, 80, 120), scene(rng, 40, 120));
}

// Fractional coordinates over many magnitudes, some boxes far outside the
// others' extent and some far wider than the rest: every cell boundary a
// rounding could shift is crossed.
TEST(OverlapIndex, FindsOverlapsAtEveryScale) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-0.5f, 1.5f);
  for (int trial = 0; trial < 200; ++trial) {
    const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 120) - 60);
    const float offset = trial % 4 == 0 ? 1e6f * scale : 0.0f;
    const auto box = [&] {
      return Tlwh{offset + unit(rng) * scale, unit(rng) * scale, unit(rng) * scale * 0.2f,
                  unit(rng) * scale * 0.2f};
    };
    std::vector<Tlwh> b(1 + rng() % 40), q(30);
    for (Tlwh& x : b) x = box();
    if (trial % 3 == 0) b[0][2] = scale * 30.0f;  // one box far wider than the others
    for (std::size_t k = 0; k < q.size(); ++k) {
      q[k] = box();
      if (k % 5 == 0) q[k][2] *= 40.0f;  // reaching past the others
    }
    expect_finds_overlaps(b, q);
  }
}

TEST(OverlapMatchingEquivalence, FiniteCostIsTheCostBitForBit) {
  std::mt19937 rng(5);
  const float odd[] = {0.0f, -0.0f, 1e18f, -1e18f, 1e-40f, 3.0f, -7.5f, 1e9f};
  std::uniform_real_distribution<float> real(-50.0f, 50.0f);
  for (int trial = 0; trial < 100000; ++trial) {
    Tlwh a, b;
    for (float* v : {&a[0], &a[1], &a[2], &a[3], &b[0], &b[1], &b[2], &b[3]})
      *v = rng() % 4 == 0 ? odd[rng() % 8] : real(rng);
    if (trial % 7 == 0) b = a;
    ASSERT_TRUE(tame_box(a) && tame_box(b));
    const float fast = iou_cost_finite(a, b), slow = iou_cost(a, b);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fast), std::bit_cast<std::uint32_t>(slow))
        << a[0] << " " << a[1] << " " << a[2] << " " << a[3] << " / " << b[0] << " " << b[1]
        << " " << b[2] << " " << b[3];
  }
}

}  // namespace
}  // namespace kestrix
