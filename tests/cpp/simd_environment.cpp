// KESTRIX_TEST_SIMD=<name> runs the whole test binary with that vector unit
// forced (scripts/test_simd_targets.sh runs the literal-path comparisons
// once per unit); the tests are skipped when the unit is not supported here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "utils/simd.h"

namespace kestrix {
namespace {

class ForcedSimdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("KESTRIX_TEST_SIMD");
    if (name == nullptr || *name == '\0') return;
    for (const SimdTarget t : supported_simd_targets()) {
      if (std::string(simd_target_name(t)) == name) {
        force_simd_target(t);
        return;
      }
    }
    GTEST_SKIP() << "vector unit " << name << " is not supported here";
  }
};

const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new ForcedSimdEnvironment);

}  // namespace
}  // namespace kestrix
