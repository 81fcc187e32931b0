// KESTRIX_TEST_TARGET=baseline|avx2 runs the whole suite with the Kalman
// kernels of that vector target (scripts/run_cpp_targets.sh runs it once per
// target). Unset: the processor's widest target, as in the module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "utils/simd.h"

namespace kestrix {
namespace {

class ForcedTarget : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* wanted = std::getenv("KESTRIX_TEST_TARGET");
    if (wanted == nullptr || *wanted == '\0') return;
    for (const simd::Target t : {simd::Target::Baseline, simd::Target::Avx2}) {
      if (simd::name(t) != std::string_view(wanted)) continue;
      if (!simd::force(t)) FAIL() << "target not supported here: " << wanted;
      return;
    }
    FAIL() << "unknown KESTRIX_TEST_TARGET: " << wanted;
  }
};

[[maybe_unused]] ::testing::Environment* const kForced =
    ::testing::AddGlobalTestEnvironment(new ForcedTarget);

}  // namespace
}  // namespace kestrix
