#include "utils/overlap_scan.h"

#include "utils/simd.h"

#if defined(KESTRIX_HAVE_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace kestrix {
namespace {

// For each group of 64 boxes, the hits filed in one word, four boxes at a
// time: left < query's right and query's left < right, likewise in y.
void scan_baseline(const float* edges, std::size_t len, const Tlwh& q, std::uint64_t* words) {
  using simd::F4;
  const float* left = edges;
  const float* right = left + len;
  const float* top = right + len;
  const float* bottom = top + len;
  const F4 q_left = simd::splat4(q[0]), q_right = simd::splat4(q[0] + q[2]);
  const F4 q_top = simd::splat4(q[1]), q_bottom = simd::splat4(q[1] + q[3]);
  for (std::size_t base = 0; base < len; base += 64) {
    const std::size_t end = base + 64 < len ? base + 64 : len;
    std::uint64_t bits = 0;
    for (std::size_t k = base; k < end; k += 4) {
      const simd::I4 hit = (simd::load4(left + k) < q_right) & (q_left < simd::load4(right + k)) &
                           (simd::load4(top + k) < q_bottom) & (q_top < simd::load4(bottom + k));
      bits |= std::uint64_t{simd::lane_bits(hit)} << (k - base);
    }
    words[base / 64] = bits;
  }
}

#if defined(KESTRIX_HAVE_AVX2_KERNELS)
// The same test eight boxes at a time, in AVX2 intrinsics only (a helper
// returning a 32-byte vector may not be called from here): ordered
// less-than, false on NaN, as `<` above.
__attribute__((target("avx2"))) void scan_avx2(const float* edges, std::size_t len,
                                               const Tlwh& q, std::uint64_t* words) {
  const float* left = edges;
  const float* right = left + len;
  const float* top = right + len;
  const float* bottom = top + len;
  const __m256 q_left = _mm256_set1_ps(q[0]), q_right = _mm256_set1_ps(q[0] + q[2]);
  const __m256 q_top = _mm256_set1_ps(q[1]), q_bottom = _mm256_set1_ps(q[1] + q[3]);
  for (std::size_t base = 0; base < len; base += 64) {
    const std::size_t end = base + 64 < len ? base + 64 : len;
    std::uint64_t bits = 0;
    for (std::size_t k = base; k < end; k += 8) {
      const __m256 x = _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(left + k), q_right, _CMP_LT_OQ),
                                     _mm256_cmp_ps(q_left, _mm256_loadu_ps(right + k), _CMP_LT_OQ));
      const __m256 y = _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(top + k), q_bottom, _CMP_LT_OQ),
                                     _mm256_cmp_ps(q_top, _mm256_loadu_ps(bottom + k), _CMP_LT_OQ));
      bits |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(x, y)))}
              << (k - base);
    }
    words[base / 64] = bits;
  }
}
#endif

}  // namespace

void overlap_scan_bits(const float* edges, std::size_t len, const Tlwh& query,
                       std::uint64_t* words) {
#if defined(KESTRIX_HAVE_AVX2_KERNELS)
  if (simd::active() == simd::Target::Avx2) return scan_avx2(edges, len, query, words);
#endif
  scan_baseline(edges, len, query, words);
}

}  // namespace kestrix
