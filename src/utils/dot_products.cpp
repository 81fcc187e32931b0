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

// Lanes 0..L-1 of r[0..L-1], transposed in place: r[k][i] becomes the old
// r[i][k] (unpack pairs, then pairs of pairs, then halves).
KESTRIX_SIMD_INLINE void transpose(simd::F4 (&r)[4]) {
  using simd::F4;
  const F4 a0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  const F4 a1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const F4 a2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  const F4 a3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(a0, a2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(a0, a2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(a1, a3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(a1, a3, 2, 3, 6, 7);
}

KESTRIX_SIMD_INLINE void transpose(simd::F8 (&r)[8]) {
  using simd::F8;
  F8 a[8], b[8];
  KESTRIX_UNROLL for (int p = 0; p < 8; p += 2) {
    a[p] = __builtin_shufflevector(r[p], r[p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    a[p + 1] = __builtin_shufflevector(r[p], r[p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  KESTRIX_UNROLL for (int q = 0; q < 8; q += 4) {
    b[q] = __builtin_shufflevector(a[q], a[q + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    b[q + 1] = __builtin_shufflevector(a[q], a[q + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    b[q + 2] = __builtin_shufflevector(a[q + 1], a[q + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    b[q + 3] = __builtin_shufflevector(a[q + 1], a[q + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  KESTRIX_UNROLL for (int c = 0; c < 4; ++c) {
    r[c] = __builtin_shufflevector(b[c], b[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[c + 4] = __builtin_shufflevector(b[c], b[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// B blocks of L rows (L lanes of V) against one column: lane i of block b
// sums row b * L + i. Each step loads L elements of every row, transposes
// them, and adds the L products in ascending k, so every lane's chain is
// the scalar loop's; the k past the last whole step follow one by one.
// Rows past `n` are copies of row 0 whose sums are not stored.
template <class V, std::size_t L, std::size_t B>
KESTRIX_SIMD_INLINE void column_block(const float* const* rows, std::size_t n, const float* col,
                                      std::size_t dim, float* out) {
  static_assert(sizeof(V) == L * sizeof(float));
  V acc[B];
  KESTRIX_UNROLL for (std::size_t b = 0; b < B; ++b) acc[b] = V{};
  std::size_t k = 0;
  for (; k + L <= dim; k += L) {
    KESTRIX_UNROLL for (std::size_t b = 0; b < B; ++b) {
      V t[L];
      KESTRIX_UNROLL for (std::size_t i = 0; i < L; ++i)
        std::memcpy(&t[i], rows[b * L + i] + k, sizeof(V));
      transpose(t);
      KESTRIX_UNROLL for (std::size_t i = 0; i < L; ++i) acc[b] += t[i] * col[k + i];
    }
  }
  for (; k < dim; ++k) {
    KESTRIX_UNROLL for (std::size_t b = 0; b < B; ++b) {
      V t;
      KESTRIX_UNROLL for (std::size_t i = 0; i < L; ++i) t[i] = rows[b * L + i][k];
      acc[b] += t * col[k];
    }
  }
  KESTRIX_UNROLL for (std::size_t b = 0; b < B; ++b)
    KESTRIX_UNROLL for (std::size_t i = 0; i < L; ++i)
      if (b * L + i < n) out[b * L + i] = acc[b][i];
}

template <class V, std::size_t L, std::size_t B>
KESTRIX_SIMD_INLINE void column_blocks(std::span<const float* const> rows, const float* col,
                                       std::size_t dim, float* out) {
  constexpr std::size_t R = L * B;
  for (std::size_t i0 = 0; i0 < rows.size(); i0 += R) {
    const std::size_t n = rows.size() - i0 < R ? rows.size() - i0 : R;
    const float* block_rows[R];
    for (std::size_t r = 0; r < R; ++r) block_rows[r] = rows[i0 + (r < n ? r : 0)];
    column_block<V, L, B>(block_rows, n, col, dim, out + i0);
  }
}

// Four-lane vectors (SSE2 on x86-64, NEON on aarch64; plain code where
// there is no vector unit): 3 rows x 4 vectors, twelve accumulators.
__attribute__((noinline)) void portable(std::span<const float* const> rows, const float* cols_t,
                                        std::size_t dim, std::size_t stride, float* out) {
  all_blocks<simd::F4, 3, 4>(rows, cols_t, dim, stride, out);
}

__attribute__((noinline)) void portable_column(std::span<const float* const> rows,
                                               const float* col, std::size_t dim, float* out) {
  column_blocks<simd::F4, 4, 2>(rows, col, dim, out);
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

__attribute__((target("avx2"), noinline)) void avx2_column(std::span<const float* const> rows,
                                                           const float* col, std::size_t dim,
                                                           float* out) {
  column_blocks<simd::F8, 8, 2>(rows, col, dim, out);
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

void dot_column(std::span<const float* const> rows, const float* col, std::size_t dim,
                float* out) {
  if (rows.empty()) return;
  switch (simd::active()) {
#if defined(KESTRIX_HAVE_AVX2_KERNELS)
    case simd::Target::Avx2:
      avx2_column(rows, col, dim, out);
      return;
#endif
    default:
      portable_column(rows, col, dim, out);
      return;
  }
}

}  // namespace kestrix

// Private to this file, which a unity build compiles together with others.
#undef KESTRIX_UNROLL
