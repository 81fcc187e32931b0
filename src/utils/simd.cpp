/*
 * Detects the processor's vector units once and reports the one to use: the forced target if there
 * is one, otherwise the last detected.
 */
#include "utils/simd.h"

#include <atomic>
#include <vector>

#include "utils/errors.h"

namespace kestrix {
namespace {

std::vector<SimdTarget> detect() {
  // Order matters: active_simd_target() takes the last entry, so wider units go after Portable,
  // which also keeps the list from being empty.
  std::vector<SimdTarget> out{SimdTarget::Portable};
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(SimdTarget::Avx2);
#endif
  return out;
}

const std::vector<SimdTarget>& supported() {
  // Never modified once built, so spans from supported_simd_targets() stay valid.
  static const std::vector<SimdTarget> targets = detect();
  return targets;
}

// -1: not forced.
std::atomic<int> forced{-1};

}  // namespace

const char* simd_target_name(SimdTarget target) {
  switch (target) {
    case SimdTarget::Portable:
      return "portable";
    case SimdTarget::Avx2:
      return "avx2";
  }
  return "unknown";
}

std::span<const SimdTarget> supported_simd_targets() { return supported(); }

SimdTarget active_simd_target() {
  // A single load, so a concurrent force_simd_target() cannot change the value between test and
  // cast.
  const int f = forced.load(std::memory_order_relaxed);
  if (f >= 0) return static_cast<SimdTarget>(f);
  return supported().back();
}

void force_simd_target(std::optional<SimdTarget> target) {
  if (!target) {
    forced.store(-1, std::memory_order_relaxed);
    return;
  }
  bool ok = false;
  for (const SimdTarget t : supported()) ok = ok || t == *target;
  ensure(ok, "vector unit not supported here");
  forced.store(static_cast<int>(*target), std::memory_order_relaxed);
}

}  // namespace kestrix
