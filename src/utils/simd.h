// Vector units chosen at run time for the Kalman kernels.
//
// The kernels are written once over short vectors (GCC/Clang vector
// extensions) and compiled twice: for the baseline instruction set and, on
// x86-64, for AVX2. Every lane performs the scalar code's IEEE operations in
// the scalar code's order (no fused multiply-add: the AVX2 build does not
// enable FMA and the library is compiled with -ffp-contract=off), so both
// targets give the same bits; only the speed differs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Kernels for AVX2 are built where the compiler can target it per function.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KESTRIX_HAVE_AVX2_KERNELS 1
#endif

namespace kestrix::simd {

enum class Target : std::uint8_t {
  Baseline,  // what the compiler targets by default (SSE2 on x86-64)
  Avx2,      // 256-bit vectors
};

// The target the kernels run on: the widest this processor supports, unless
// one was forced.
Target active();
// True when this build has kernels for `t` and the processor runs them.
bool supported(Target t);
// Test hook: runs the kernels on `t` from now on. Returns false (and changes
// nothing) when `t` is not supported.
bool force(Target t);
// "baseline" or "avx2".
std::string_view name(Target t);

// Vector types and the few operations the kernels use. Loads and stores go
// through memcpy: matrices are plain float arrays without extra alignment.
using F4 = float __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using I8 = std::int32_t __attribute__((vector_size(32)));

#define KESTRIX_SIMD_INLINE inline __attribute__((always_inline))

// These helpers are always inlined, so the calling convention for 32-byte
// vectors (which differs with and without AVX) never applies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

KESTRIX_SIMD_INLINE F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
KESTRIX_SIMD_INLINE F8 load8(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
KESTRIX_SIMD_INLINE void store8(float* p, F8 v) { std::memcpy(p, &v, sizeof v); }
// Bit i set when lane i of a comparison result is true (all ones).
KESTRIX_SIMD_INLINE unsigned lane_bits(I4 m) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#else
  return (m[0] & 1u) | (m[1] & 2u) | (m[2] & 4u) | (m[3] & 8u);
#endif
}
KESTRIX_SIMD_INLINE F4 splat4(float x) { return F4{x, x, x, x}; }
KESTRIX_SIMD_INLINE F8 splat8(float x) { return F8{x, x, x, x, x, x, x, x}; }

#pragma GCC diagnostic pop

}  // namespace kestrix::simd
