// Running a piece of a test on every vector unit this machine supports.
#pragma once

#include <gtest/gtest.h>

#include "utils/simd.h"

namespace kestrix::testing {

// Forces a vector unit for its lifetime, then the one that ran before.
class ForcedSimd {
 public:
  explicit ForcedSimd(SimdTarget t) : before_(active_simd_target()) { force_simd_target(t); }
  ~ForcedSimd() { force_simd_target(before_); }
  ForcedSimd(const ForcedSimd&) = delete;
  ForcedSimd& operator=(const ForcedSimd&) = delete;

 private:
  SimdTarget before_;
};

// Calls body() once per supported vector unit, each forced in turn.
template <class Body>
void for_each_simd_target(Body&& body) {
  for (const SimdTarget t : supported_simd_targets()) {
    SCOPED_TRACE(simd_target_name(t));
    ForcedSimd forced(t);
    body(t);
  }
}

}  // namespace kestrix::testing
