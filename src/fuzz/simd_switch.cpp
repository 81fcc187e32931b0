// Fuzz builds only: which vector kernels the module runs, chosen by a harness.
//
// The module picks the widest kernels the processor runs when it loads, so a
// harness on a processor with AVX2 never runs the baseline ones. Through
// ctypes (kestrix_fuzz_simd) the scene harness switches between them from
// one entry point to the next, and every entry point must still answer alike:
// both kernels give the same bits.
#include "utils/simd.h"

// Runs the baseline kernels from now on when `baseline` is nonzero, else the
// widest this processor runs. Returns whether the baseline kernels are on.
extern "C" __attribute__((visibility("default"))) int kestrix_fuzz_simd(int baseline) {
  using kestrix::simd::Target;
  const Target widest = kestrix::simd::supported(Target::Avx2) ? Target::Avx2 : Target::Baseline;
  kestrix::simd::force(baseline != 0 ? Target::Baseline : widest);
  return kestrix::simd::active() == Target::Baseline;
}
