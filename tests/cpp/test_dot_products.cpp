// The blocked dot-product kernel: each output has the bits of the plain
// ascending scalar loop, whatever the values and sizes, on every vector unit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "simd_targets.h"
#include "utils/dot_products.h"

namespace kestrix {
namespace {

using testing::for_each_simd_target;
using Vec = std::vector<float>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The reference: one product, then one addition, k ascending from zero.
float scalar_dot(const float* a, const float* b, std::size_t b_stride, std::size_t dim) {
  float acc = 0.0f;
  for (std::size_t k = 0; k < dim; ++k) {
    const volatile float p = a[k] * b[k * b_stride];  // rounded on its own
    acc = acc + p;
  }
  return acc;
}

enum class Values { Gaussian, Specials, Cancelling };

struct DotCase {
  std::string name;
  Values values;
};

class DotProducts : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotProducts, EachOutputIsTheScalarDotProduct) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  // NaN, infinities, subnormals, huge values whose products overflow, zeros of both signs.
  const float specials[] = {kNan, -kNan, kInf, -kInf, 1e-40f, -3e-39f, 3e38f, -2e38f, 0.0f, -0.0f};
  auto value = [&](float scale) {
    switch (GetParam().values) {
      case Values::Gaussian: return g(rng) * scale;
      case Values::Specials: return rng() % 8 == 0 ? specials[rng() % 10] : g(rng) * scale;
      case Values::Cancelling: return std::ldexp(g(rng), static_cast<int>(rng() % 40) - 20);
    }
    return 0.0f;
  };
  for_each_simd_target([&](simd::Target) {
    for (const std::size_t dim : {0u, 1u, 7u, 9u, 127u, 129u, 512u}) {
      for (const std::size_t cols : {1u, 16u, 17u, 40u}) {
        for (const std::size_t nrows : {1u, 5u, 6u, 7u, 13u}) {
          const std::size_t stride = (cols + kDotColumns - 1) / kDotColumns * kDotColumns;
          std::vector<Vec> rows(nrows, Vec(dim));
          for (Vec& r : rows)
            for (float& x : r) x = value(1.0f);
          Vec cols_t(dim * stride, 0.0f);
          for (std::size_t k = 0; k < dim; ++k)
            for (std::size_t j = 0; j < cols; ++j) cols_t[k * stride + j] = value(1e-3f);
          std::vector<const float*> pointers;
          for (const Vec& r : rows) pointers.push_back(r.data());
          Vec out(nrows * stride, 12345.0f);
          dot_products(pointers, cols_t.data(), dim, stride, out.data());
          for (std::size_t i = 0; i < nrows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
              const float got = out[i * stride + j];
              const float want = scalar_dot(rows[i].data(), cols_t.data() + j, stride, dim);
              // Bit for bit, except that a NaN's sign is nobody's business.
              if (std::isnan(want))
                ASSERT_TRUE(std::isnan(got));
              else
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                    << "dim " << dim << " rows " << nrows << " cols " << cols << " at (" << i
                    << ", " << j << ")";
            }
          }
        }
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Values, DotProducts,
                         ::testing::Values(DotCase{"gaussian", Values::Gaussian},
                                           DotCase{"specials", Values::Specials},
                                           // magnitudes 2^-20 to 2^20: every rounding shows
                                           DotCase{"cancelling", Values::Cancelling}),
                         [](const auto& info) { return info.param.name; });

TEST(DotProducts, LongRowsAndNoRows) {
  // 2048 terms: a split of k into partial sums would change the bits.
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  constexpr std::size_t kDim = 2048;
  Vec a(kDim), cols_t(kDim * kDotColumns);
  for (float& x : a) x = g(rng);
  for (float& x : cols_t) x = g(rng);
  const float* rows[] = {a.data()};
  for_each_simd_target([&](simd::Target) {
    Vec out(kDotColumns);
    dot_products(rows, cols_t.data(), kDim, kDotColumns, out.data());
    for (std::size_t j = 0; j < kDotColumns; ++j)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[j]),
                std::bit_cast<std::uint32_t>(scalar_dot(a.data(), cols_t.data() + j, kDotColumns, kDim)));
    // Nothing to do: nothing written.
    Vec untouched(kDotColumns, 7.0f);
    dot_products({}, cols_t.data(), kDim, kDotColumns, untouched.data());
    EXPECT_EQ(untouched, Vec(kDotColumns, 7.0f));
  });
}

}  // namespace
}  // namespace kestrix
