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

#include "floats.h"
#include "simd_targets.h"
#include "utils/dot_products.h"

namespace kestrix {
namespace {

using testing::kNan;
using testing::kInf;

using testing::for_each_simd_target;
using Floats = std::vector<float>;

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

// Values of the case's kind, from a fixed seed.
class ValueSource {
 public:
  explicit ValueSource(Values kind) : kind_(kind) {}
  float operator()(float scale) {
    // NaN, infinities, subnormals, huge values whose products overflow, zeros of both signs.
    static constexpr float kSpecials[] = {kNan, -kNan, kInf,   -kInf, 1e-40f,
                                          -3e-39f, 3e38f, -2e38f, 0.0f,  -0.0f};
    switch (kind_) {
      case Values::Gaussian: return g_(rng_) * scale;
      case Values::Specials: return rng_() % 8 == 0 ? kSpecials[rng_() % 10] : g_(rng_) * scale;
      case Values::Cancelling: return std::ldexp(g_(rng_), static_cast<int>(rng_() % 40) - 20);
    }
    return 0.0f;
  }

 private:
  Values kind_;
  std::mt19937 rng_{11};
  std::normal_distribution<float> g_;
};

// Bit for bit, except that a NaN's sign is nobody's business.
::testing::AssertionResult same_bits(float got, float want) {
  if (std::isnan(want) ? std::isnan(got)
                       : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

TEST_P(DotProducts, EachOutputIsTheScalarDotProduct) {
  ValueSource value(GetParam().values);
  for_each_simd_target([&](simd::Target) {
    for (const std::size_t dim : {0u, 1u, 7u, 9u, 127u, 129u, 512u}) {
      for (const std::size_t cols : {1u, 16u, 17u, 40u}) {
        for (const std::size_t nrows : {1u, 5u, 6u, 7u, 13u}) {
          const std::size_t stride = (cols + kDotColumns - 1) / kDotColumns * kDotColumns;
          std::vector<Floats> rows(nrows, Floats(dim));
          for (Floats& r : rows)
            for (float& x : r) x = value(1.0f);
          Floats cols_t(dim * stride, 0.0f);
          for (std::size_t k = 0; k < dim; ++k)
            for (std::size_t j = 0; j < cols; ++j) cols_t[k * stride + j] = value(1e-3f);
          std::vector<const float*> pointers;
          for (const Floats& r : rows) pointers.push_back(r.data());
          Floats out(nrows * stride, 12345.0f);
          dot_products(pointers, cols_t.data(), dim, stride, out.data());
          for (std::size_t i = 0; i < nrows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
              ASSERT_TRUE(same_bits(out[i * stride + j],
                                    scalar_dot(rows[i].data(), cols_t.data() + j, stride, dim)))
                  << "dim " << dim << " rows " << nrows << " cols " << cols << " at (" << i
                  << ", " << j << ")";
            }
          }
        }
      }
    }
  });
}

TEST_P(DotProducts, EachRowAgainstOneColumnIsTheScalarDotProduct) {
  ValueSource value(GetParam().values);
  for_each_simd_target([&](simd::Target) {
    // Lengths around the transposed steps of 4 and 8; row counts around the
    // blocks of 8 and 16, rows of unequal storage so no row is read past dim.
    for (const std::size_t dim : {0u, 1u, 3u, 7u, 9u, 127u, 129u, 512u}) {
      for (const std::size_t nrows : {1u, 5u, 8u, 13u, 16u, 17u, 100u}) {
        std::vector<Floats> rows(nrows);
        for (std::size_t i = 0; i < nrows; ++i) {
          rows[i].resize(dim + i % 3);
          for (float& x : rows[i]) x = value(1.0f);
        }
        Floats col(dim);
        for (float& x : col) x = value(1e-3f);
        std::vector<const float*> pointers;
        for (const Floats& r : rows) pointers.push_back(r.data());
        Floats out(nrows + 1, 12345.0f);
        dot_column(pointers, col.data(), dim, out.data());
        for (std::size_t i = 0; i < nrows; ++i)
          ASSERT_TRUE(same_bits(out[i], scalar_dot(rows[i].data(), col.data(), 1, dim)))
              << "dim " << dim << " rows " << nrows << " at " << i;
        EXPECT_EQ(out[nrows], 12345.0f) << "written past the rows";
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
  Floats a(kDim), cols_t(kDim * kDotColumns);
  for (float& x : a) x = g(rng);
  for (float& x : cols_t) x = g(rng);
  const float* rows[] = {a.data()};
  // The same row sixteen times against column 0, for dot_column.
  const std::vector<const float*> copies(16, a.data());
  Floats col0(kDim);
  for (std::size_t k = 0; k < kDim; ++k) col0[k] = cols_t[k * kDotColumns];
  for_each_simd_target([&](simd::Target) {
    Floats out(kDotColumns);
    dot_products(rows, cols_t.data(), kDim, kDotColumns, out.data());
    for (std::size_t j = 0; j < kDotColumns; ++j)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[j]),
                std::bit_cast<std::uint32_t>(scalar_dot(a.data(), cols_t.data() + j, kDotColumns, kDim)));
    Floats column_out(copies.size());
    dot_column(copies, col0.data(), kDim, column_out.data());
    for (const float x : column_out)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(out[0]));
    // Nothing to do: nothing written.
    Floats untouched(kDotColumns, 7.0f);
    dot_products({}, cols_t.data(), kDim, kDotColumns, untouched.data());
    EXPECT_EQ(untouched, Floats(kDotColumns, 7.0f));
  });
}

}  // namespace
}  // namespace kestrix
