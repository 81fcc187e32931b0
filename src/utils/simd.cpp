#include "utils/simd.h"

#include <atomic>

namespace kestrix::simd {
namespace {

Target widest_supported() {
#if defined(KESTRIX_HAVE_AVX2_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Target::Avx2;
#endif
  return Target::Baseline;
}

// Chosen when the library loads, so that reading it costs one load.
std::atomic<Target> current{widest_supported()};

}  // namespace

Target active() { return current.load(std::memory_order_relaxed); }

bool supported(Target t) {
  if (t == Target::Baseline) return true;
  return widest_supported() == Target::Avx2;
}

bool force(Target t) {
  if (!supported(t)) return false;
  current.store(t, std::memory_order_relaxed);
  return true;
}

std::string_view name(Target t) { return t == Target::Avx2 ? "avx2" : "baseline"; }

}  // namespace kestrix::simd
