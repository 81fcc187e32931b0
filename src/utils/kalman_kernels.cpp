#include "utils/kalman_kernels.h"

#include <cstddef>
#include <utility>

#include "utils/simd.h"

// Every vector helper here is inlined into its kernel, so the calling
// convention for 32-byte vectors (which differs with and without AVX) never
// applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kestrix::kernels {
namespace {

using simd::F4;
using simd::F8;
using simd::I4;
using simd::I8;
using simd::load4;
using simd::load8;
using simd::splat4;
using simd::splat8;
using simd::store8;

#define SHUFFLE __builtin_shufflevector
// The loops below run over fixed, short ranges; unrolled, every row stays in
// a register.
#define KESTRIX_UNROLL _Pragma("GCC unroll 8")

// Lane L of v (of four or eight lanes) in all eight lanes.
template <int L, class V>
KESTRIX_SIMD_INLINE F8 lane8(V v) {
  return SHUFFLE(v, v, L, L, L, L, L, L, L, L);
}

// Column L of the product of a matrix given by its columns a and a matrix
// given by its rows b: ((0 + a[0] b[0][L]) + a[1] b[1][L]) + ..., each
// factor b[k][L] broadcast from the register holding row k.
template <int L, class V, std::size_t N, std::size_t... K>
KESTRIX_SIMD_INLINE F8 product_column(const F8 (&a)[N], const V (&b)[N],
                                      std::index_sequence<K...>) {
  F8 acc{};
  ((acc = acc + a[K] * lane8<L>(b[K])), ...);
  return acc;
}

// Every column of that product, out[L] for L = 0, 1, ...
template <class V, std::size_t N, std::size_t M, std::size_t... L>
KESTRIX_SIMD_INLINE void product_columns(const F8 (&a)[N], const V (&b)[N], F8 (&out)[M],
                                         std::index_sequence<L...>) {
  ((out[L] = product_column<static_cast<int>(L)>(a, b, std::make_index_sequence<N>{})), ...);
}

// The matrix with columns a times the vector v: ((0 + a[0] v[0]) + a[1] v[1]) + ...
template <std::size_t... J>
KESTRIX_SIMD_INLINE F8 times_vector(const F8 (&a)[sizeof...(J)], F4 v,
                                    std::index_sequence<J...>) {
  F8 acc{};
  ((acc = acc + a[J] * lane8<static_cast<int>(J)>(v)), ...);
  return acc;
}

// Lanes 0-3 of a, lanes 4-7 of b.
KESTRIX_SIMD_INLINE F8 low_high(F8 a, F8 b) { return SHUFFLE(a, b, 0, 1, 2, 3, 12, 13, 14, 15); }

// (0 + v_j) + v_{j+4} in lanes 0-3 and 0 + v_j in lanes 4-7: a row times
// F^T, or F times a vector, with the zero terms of F dropped (see kalman.cpp
// for why that is exact for finite values).
KESTRIX_SIMD_INLINE F8 fold_velocity(F8 v) {
  const F8 t = F8{} + v;
  return low_high(t + SHUFFLE(v, v, 4, 5, 6, 7, 4, 5, 6, 7), t);
}

// Collects the exponent test of kalman.cpp's all_finite: bit 31 ends up set
// when some lane is an infinity or NaN.
KESTRIX_SIMD_INLINE I8 exponent_flags(F8 v) {
  // Unsigned lanes: the carry into bit 31 is the point, and signed lanes
  // would overflow for an all-ones exponent.
  using U8 = std::uint32_t __attribute__((vector_size(32)));
  U8 bits;
  std::memcpy(&bits, &v, sizeof bits);
  const U8 flags = (bits & 0x7f800000u) + 0x00800000u;
  I8 out;
  std::memcpy(&out, &flags, sizeof out);
  return out;
}

KESTRIX_SIMD_INLINE bool flags_finite(I8 flags) {
  std::int32_t all = 0;
  KESTRIX_UNROLL
  for (int i = 0; i < 8; ++i) all |= flags[i];
  return all >= 0;
}

KESTRIX_SIMD_INLINE F4 negate_lanes(F4 v, I4 sign_mask) {
  I4 bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits ^= sign_mask;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// inverse4 of matrix.cpp, one row of cofactors per vector: lane j of row i
// is the minor without row i and column j, expanded along its first row with
// the products and sums in inverse4's order. Picking columns kRest[j][0..2]
// for every lane j is a fixed lane permutation of a row.
KESTRIX_SIMD_INLINE bool inverse4(const F4 (&x)[4], F4 (&out)[4]) {
  constexpr int kRest[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
  constexpr std::int32_t kSign = static_cast<std::int32_t>(0x80000000u);
  F4 cof[4];
  KESTRIX_UNROLL
  for (int i = 0; i < 4; ++i) {
    const F4 r0 = x[kRest[i][0]], r1 = x[kRest[i][1]], r2 = x[kRest[i][2]];
    const F4 a0 = SHUFFLE(r0, r0, 1, 0, 0, 0), a1 = SHUFFLE(r0, r0, 2, 2, 1, 1),
             a2 = SHUFFLE(r0, r0, 3, 3, 3, 2);
    const F4 b0 = SHUFFLE(r1, r1, 1, 0, 0, 0), b1 = SHUFFLE(r1, r1, 2, 2, 1, 1),
             b2 = SHUFFLE(r1, r1, 3, 3, 3, 2);
    const F4 c0 = SHUFFLE(r2, r2, 1, 0, 0, 0), c1 = SHUFFLE(r2, r2, 2, 2, 1, 1),
             c2 = SHUFFLE(r2, r2, 3, 3, 3, 2);
    const F4 m = a0 * (b1 * c2 - b2 * c1) - a1 * (b0 * c2 - b2 * c0) + a2 * (b0 * c1 - b1 * c0);
    // cofactor (i, j) is -minor where i + j is odd
    cof[i] = negate_lanes(m, i % 2 == 0 ? I4{0, kSign, 0, kSign} : I4{kSign, 0, kSign, 0});
  }
  const F4 terms = x[0] * cof[0];
  const float det = ((terms[0] + terms[1]) + terms[2]) + terms[3];
  if (det == 0.0f) return false;
  // inverse(i, j) = cof(j, i) / det: divide the cofactor rows, then transpose
  const F4 d = splat4(det);
  const F4 q0 = cof[0] / d, q1 = cof[1] / d, q2 = cof[2] / d, q3 = cof[3] / d;
  const F4 t0 = SHUFFLE(q0, q1, 0, 4, 1, 5), t1 = SHUFFLE(q0, q1, 2, 6, 3, 7);
  const F4 t2 = SHUFFLE(q2, q3, 0, 4, 1, 5), t3 = SHUFFLE(q2, q3, 2, 6, 3, 7);
  out[0] = SHUFFLE(t0, t2, 0, 1, 4, 5);
  out[1] = SHUFFLE(t0, t2, 2, 3, 6, 7);
  out[2] = SHUFFLE(t1, t3, 0, 1, 4, 5);
  out[3] = SHUFFLE(t1, t3, 2, 3, 6, 7);
  return true;
}

// Loads the mean and the rows of the covariance; the flags returned mark
// any entry that is not finite.
KESTRIX_SIMD_INLINE I8 load_state(const Vec<8>& mean, const Mat<8, 8>& cov, F8& m, F8 (&p)[8]) {
  m = load8(mean.data());
  I8 flags = exponent_flags(m);
  KESTRIX_UNROLL
  for (int i = 0; i < 8; ++i) {
    p[i] = load8(&cov.a[i * 8]);
    flags |= exponent_flags(p[i]);
  }
  return flags;
}

KESTRIX_SIMD_INLINE bool predict_impl(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<8>& q,
                                      Vec<8>& mean_out, Mat<8, 8>& cov_out) {
  F8 m, p[8];
  I8 flags = load_state(mean, cov, m, p);
  if (!flags_finite(flags)) return false;
  // F P: row i += row i + 4 for the positions, from +0.0 as the dense sum.
  F8 fp[8];
  KESTRIX_UNROLL
  for (int i = 0; i < 4; ++i) fp[i] = (F8{} + p[i]) + p[i + 4];
  KESTRIX_UNROLL
  for (int i = 4; i < 8; ++i) fp[i] = F8{} + p[i];
  KESTRIX_UNROLL
  for (int i = 0; i < 8; ++i) flags |= exponent_flags(fp[i]);
  if (!flags_finite(flags)) return false;
  // (F P) F^T + Q, Q added in full (zeros included) as the literal sum is.
  KESTRIX_UNROLL
  for (int i = 0; i < 8; ++i) {
    F8 qrow{};
    qrow[i] = q[static_cast<std::size_t>(i)];
    store8(&cov_out.a[i * 8], fold_velocity(fp[i]) + qrow);
  }
  store8(mean_out.data(), fold_velocity(m));
  return true;
}

// The columns of the 8x8 matrix whose rows are r: c[j][i] = r[i][j].
KESTRIX_SIMD_INLINE void transpose8(const F8 (&r)[8], F8 (&c)[8]) {
  F8 t[8], u[8];
  KESTRIX_UNROLL
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = SHUFFLE(r[2 * i], r[2 * i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[2 * i + 1] = SHUFFLE(r[2 * i], r[2 * i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  KESTRIX_UNROLL
  for (int h = 0; h < 2; ++h) {  // rows 0-3, then rows 4-7
    const F8 a = t[4 * h], b = t[4 * h + 1], c2 = t[4 * h + 2], d = t[4 * h + 3];
    u[4 * h] = SHUFFLE(a, c2, 0, 1, 8, 9, 4, 5, 12, 13);      // columns 0 | 4
    u[4 * h + 1] = SHUFFLE(a, c2, 2, 3, 10, 11, 6, 7, 14, 15);  // columns 1 | 5
    u[4 * h + 2] = SHUFFLE(b, d, 0, 1, 8, 9, 4, 5, 12, 13);     // columns 2 | 6
    u[4 * h + 3] = SHUFFLE(b, d, 2, 3, 10, 11, 6, 7, 14, 15);   // columns 3 | 7
  }
  KESTRIX_UNROLL
  for (int j = 0; j < 4; ++j) {
    c[j] = SHUFFLE(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    c[j + 4] = SHUFFLE(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The products of the correction run on columns: a vector holds column j of
// a product, lane i its entry (i, j), summed over k ascending from +0.0 with
// the operands in the dense product's order, as the row-by-row loops would.
KESTRIX_SIMD_INLINE bool update_impl(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<4>& r,
                                     const Vec<4>& z, Vec<8>& mean_out, Mat<8, 8>& cov_out) {
  F8 m, p[8];
  I8 flags = load_state(mean, cov, m, p);
  if (!flags_finite(flags)) return false;

  // S = H P H^T + R: the upper-left block, 0 + P(i, j), then the noise.
  F4 s[4];
  KESTRIX_UNROLL
  for (int i = 0; i < 4; ++i) {
    F4 rrow{};
    rrow[i] = r[static_cast<std::size_t>(i)];
    s[i] = (F4{} + load4(&cov.a[i * 8])) + rrow;
  }
  F4 s_inv[4];
  if (!inverse4(s, s_inv)) {
    s_inv[0] = F4{1.0f, 0.0f, 0.0f, 0.0f};
    s_inv[1] = F4{0.0f, 1.0f, 0.0f, 0.0f};
    s_inv[2] = F4{0.0f, 0.0f, 1.0f, 0.0f};
    s_inv[3] = F4{0.0f, 0.0f, 0.0f, 1.0f};
  }

  // Columns of P H^T (0 + P(i, k), k < 4), then of K = (P H^T) S^-1.
  F8 p_cols[8];
  transpose8(p, p_cols);
  F8 ph_cols[4];
  KESTRIX_UNROLL
  for (int k = 0; k < 4; ++k) ph_cols[k] = F8{} + p_cols[k];
  F8 k_cols[4];
  product_columns(ph_cols, s_inv, k_cols, std::make_index_sequence<4>{});
  // mean + K (z - H x), H x = 0 + x over the first four entries.
  const F4 innovation = load4(z.data()) - (F4{} + load4(mean.data()));
  store8(mean_out.data(), m + times_vector(k_cols, innovation, std::make_index_sequence<4>{}));

  // Columns of K S, then of (K S) K^T (the rows of K^T are K's columns); P
  // minus that, back in rows.
  F8 ks_cols[4];
  product_columns(k_cols, s, ks_cols, std::make_index_sequence<4>{});
  F8 kskt_cols[8];
  product_columns(ks_cols, k_cols, kskt_cols, std::make_index_sequence<8>{});
  F8 kskt[8];
  transpose8(kskt_cols, kskt);
  KESTRIX_UNROLL
  for (int i = 0; i < 8; ++i) store8(&cov_out.a[i * 8], p[i] - kskt[i]);
  return true;
}

KESTRIX_SIMD_INLINE void multiply_impl(const Mat<8, 8>& x, const Mat<8, 8>& y,
                                       Mat<8, 8>& out) {
  F8 rows[8];
  KESTRIX_UNROLL
  for (int j = 0; j < 8; ++j) rows[j] = load8(&y.a[j * 8]);
  KESTRIX_UNROLL
  for (int i = 0; i < 8; ++i) {
    F8 acc{};
    KESTRIX_UNROLL
    for (int j = 0; j < 8; ++j) acc = acc + splat8(x.a[i * 8 + j]) * rows[j];
    store8(&out.a[i * 8], acc);
  }
}

bool predict_baseline(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<8>& q,
                      Vec<8>& mean_out, Mat<8, 8>& cov_out) {
  return predict_impl(mean, cov, q, mean_out, cov_out);
}
bool update_baseline(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<4>& r,
                     const Vec<4>& z, Vec<8>& mean_out, Mat<8, 8>& cov_out) {
  return update_impl(mean, cov, r, z, mean_out, cov_out);
}
void multiply_baseline(const Mat<8, 8>& x, const Mat<8, 8>& y, Mat<8, 8>& out) {
  multiply_impl(x, y, out);
}
constexpr KalmanKernels kBaseline{predict_baseline, update_baseline, multiply_baseline};

#if defined(KESTRIX_HAVE_AVX2_KERNELS)
// AVX2 only: no "fma" here, so no product can fuse into an addition.
#define KESTRIX_AVX2 __attribute__((target("avx2")))
KESTRIX_AVX2 bool predict_avx2(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<8>& q,
                               Vec<8>& mean_out, Mat<8, 8>& cov_out) {
  return predict_impl(mean, cov, q, mean_out, cov_out);
}
KESTRIX_AVX2 bool update_avx2(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<4>& r,
                              const Vec<4>& z, Vec<8>& mean_out, Mat<8, 8>& cov_out) {
  return update_impl(mean, cov, r, z, mean_out, cov_out);
}
KESTRIX_AVX2 void multiply_avx2(const Mat<8, 8>& x, const Mat<8, 8>& y, Mat<8, 8>& out) {
  multiply_impl(x, y, out);
}
constexpr KalmanKernels kAvx2{predict_avx2, update_avx2, multiply_avx2};
#endif

}  // namespace

const KalmanKernels& active() {
#if defined(KESTRIX_HAVE_AVX2_KERNELS)
  if (simd::active() == simd::Target::Avx2) return kAvx2;
#endif
  return kBaseline;
}

}  // namespace kestrix::kernels

// Private to this file, which a unity build compiles together with others.
#undef SHUFFLE
#undef KESTRIX_UNROLL
#undef KESTRIX_AVX2
