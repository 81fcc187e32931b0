// Which vector unit the kernels that have wider versions run on.
//
// A wider version computes every value with the same IEEE operations in the
// same order as the portable one (one lane per independent value, products
// and sums never fused), so the choice changes speed only. The unit is
// picked once from the processor; tests force each supported one in turn.
#pragma once

#include <optional>
#include <span>

namespace kestrix {

enum class SimdTarget {
  Portable,  // plain C++, as the compiler's baseline for the platform builds it
  Avx2,      // 256-bit AVX2 (without FMA), x86-64 only
};

const char* simd_target_name(SimdTarget target);

// The targets this build and processor can run, Portable first.
std::span<const SimdTarget> supported_simd_targets();

// The target the kernels run on now.
SimdTarget active_simd_target();

// Tests: run the kernels on `target` (which must be supported), or on the
// processor's best again with nullopt.
void force_simd_target(std::optional<SimdTarget> target);

}  // namespace kestrix
