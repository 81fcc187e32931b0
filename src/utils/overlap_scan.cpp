#include "utils/overlap_scan.h"

#include <cstring>

#include "utils/simd.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// The vector helpers are inlined into each kernel, so the calling convention
// for 32-byte vectors (which differs with and without AVX) never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kestrix {
namespace {

using simd::F8;
using simd::I8;

// Bit i set when lane i of a comparison result is true (all ones).
template <bool kAvx2>
KESTRIX_SIMD_INLINE unsigned lane_bits8(I8 m) {
#if defined(__SSE2__)
  if constexpr (kAvx2) {
    __m256 v;
    std::memcpy(&v, &m, sizeof v);
    return static_cast<unsigned>(__builtin_ia32_movmskps256(v));
  } else {
    simd::I4 low, high;
    std::memcpy(&low, &m, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&m) + sizeof low, sizeof high);
    return simd::lane_bits(low) | simd::lane_bits(high) << 4;
  }
#else
  unsigned bits = 0;
  for (int i = 0; i < 8; ++i) bits |= (m[i] & 1u) << i;
  return bits;
#endif
}

template <bool kAvx2>
KESTRIX_SIMD_INLINE void scan_impl(const float* edges, std::size_t len, const Tlwh& query,
                                   std::uint64_t* words) {
  const F8 q_left = simd::splat8(query[0]), q_right = simd::splat8(query[0] + query[2]);
  const F8 q_top = simd::splat8(query[1]), q_bottom = simd::splat8(query[1] + query[3]);
  const float* left = edges;
  const float* right = left + len;
  const float* top = right + len;
  const float* bottom = top + len;
  for (std::size_t base = 0; base < len; base += 64) {
    const std::size_t end = base + 64 < len ? base + 64 : len;
    std::uint64_t bits = 0;
    for (std::size_t k = base; k < end; k += 8) {
      const I8 hit = (simd::load8(left + k) < q_right) & (q_left < simd::load8(right + k)) &
                     (simd::load8(top + k) < q_bottom) & (q_top < simd::load8(bottom + k));
      bits |= std::uint64_t{lane_bits8<kAvx2>(hit)} << (k - base);
    }
    words[base / 64] = bits;
  }
}

void scan_baseline(const float* edges, std::size_t len, const Tlwh& query, std::uint64_t* words) {
  scan_impl<false>(edges, len, query, words);
}

#if defined(KESTRIX_HAVE_AVX2_KERNELS)
__attribute__((target("avx2"))) void scan_avx2(const float* edges, std::size_t len,
                                               const Tlwh& query, std::uint64_t* words) {
  scan_impl<true>(edges, len, query, words);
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
