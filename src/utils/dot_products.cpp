#include "utils/dot_products.h"

#include <cstring>

#include "utils/errors.h"
#include "utils/simd.h"

// The vector helpers here are always inlined into their kernels, so the
// calling convention for 32-byte vectors (which differs with and without
// AVX) never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

// The block's loops run over fixed, short ranges; unrolled, every
// accumulator stays in a register.
#define KESTRIX_UNROLL _Pragma("GCC unroll 16")

namespace kestrix {
namespace {

// One block: R rows against one group of kDotColumns columns, held in R x G
// accumulators of V (G vectors of kDotColumns / G lanes). Rows past `n` are
// copies of row 0 that fill the block; their sums are not stored. Each
// lane's sum takes its products in ascending k, one multiply and one add at
// a time: the compiler neither contracts (-ffp-contract=off) nor reorders
// (no fast-math) them.
template <class V, std::size_t R, std::size_t G>
KESTRIX_SIMD_INLINE void block(const float* const* rows, std::size_t n, const float* cols_t,
                               std::size_t dim, std::size_t stride, float* out) {
  constexpr std::size_t kLanes = kDotColumns / G;
  static_assert(sizeof(V) == kLanes * sizeof(float));
  V acc[R][G];
  KESTRIX_UNROLL for (std::size_t r = 0; r < R; ++r)
    KESTRIX_UNROLL for (std::size_t g = 0; g < G; ++g) acc[r][g] = V{};
  for (std::size_t k = 0; k < dim; ++k) {
    V c[G];
    KESTRIX_UNROLL for (std::size_t g = 0; g < G; ++g)
      std::memcpy(&c[g], cols_t + k * stride + g * kLanes, sizeof(V));
    KESTRIX_UNROLL for (std::size_t r = 0; r < R; ++r) {
      const float a = rows[r][k];
      KESTRIX_UNROLL for (std::size_t g = 0; g < G; ++g) acc[r][g] += a * c[g];
    }
  }
  KESTRIX_UNROLL for (std::size_t r = 0; r < R; ++r)
    KESTRIX_UNROLL for (std::size_t g = 0; g < G; ++g)
      if (r < n) std::memcpy(out + r * stride + g * kLanes, &acc[r][g], sizeof(V));
}

// Every block: column groups outside, so that a group (dim x kDotColumns)
// stays in the first-level cache while the rows stream past it.
template <class V, std::size_t R, std::size_t G>
KESTRIX_SIMD_INLINE void all_blocks(std::span<const float* const> rows, const float* cols_t,
                                    std::size_t dim, std::size_t stride, float* out) {
  for (std::size_t j0 = 0; j0 < stride; j0 += kDotColumns) {
    for (std::size_t i0 = 0; i0 < rows.size(); i0 += R) {
      const std::size_t n = rows.size() - i0 < R ? rows.size() - i0 : R;
      const float* block_rows[R];
      for (std::size_t r = 0; r < R; ++r) block_rows[r] = rows[i0 + (r < n ? r : 0)];
      block<V, R, G>(block_rows, n, cols_t + j0, dim, stride, out + i0 * stride + j0);
    }
  }
}

// Four-lane vectors (SSE2 on x86-64, NEON on aarch64; plain code where
// there is no vector unit): 3 rows x 4 vectors, twelve accumulators.
__attribute__((noinline)) void portable(std::span<const float* const> rows, const float* cols_t,
                                        std::size_t dim, std::size_t stride, float* out) {
  all_blocks<simd::F4, 3, 4>(rows, cols_t, dim, stride, out);
}

#if defined(KESTRIX_HAVE_AVX2_KERNELS)
// Eight-lane vectors, 6 rows x 2 vectors: twelve accumulators, two column
// vectors and a broadcast fill the sixteen registers. Only avx2 is enabled:
// it has no fused multiply-add.
__attribute__((target("avx2"), noinline)) void avx2(std::span<const float* const> rows,
                                                    const float* cols_t, std::size_t dim,
                                                    std::size_t stride, float* out) {
  all_blocks<simd::F8, 6, 2>(rows, cols_t, dim, stride, out);
}
#endif

}  // namespace

void dot_products(std::span<const float* const> rows, const float* cols_t, std::size_t dim,
                  std::size_t stride, float* out) {
  ensure(stride % kDotColumns == 0, "column stride must be a multiple of the group");
  if (rows.empty() || stride == 0) return;
  switch (simd::active()) {
#if defined(KESTRIX_HAVE_AVX2_KERNELS)
    case simd::Target::Avx2:
      avx2(rows, cols_t, dim, stride, out);
      return;
#endif
    default:
      portable(rows, cols_t, dim, stride, out);
      return;
  }
}

}  // namespace kestrix
