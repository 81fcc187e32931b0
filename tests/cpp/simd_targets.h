// Running a piece of a test on every vector target this machine supports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/simd.h"

namespace kestrix::testing {

// The targets this build and processor run, the baseline first.
inline std::vector<simd::Target> supported_targets() {
  std::vector<simd::Target> out;
  for (const simd::Target t : {simd::Target::Baseline, simd::Target::Avx2})
    if (simd::supported(t)) out.push_back(t);
  return out;
}

// Forces a vector target for its lifetime, then the one that ran before.
class ForcedSimd {
 public:
  explicit ForcedSimd(simd::Target t) : before_(simd::active()) { simd::force(t); }
  ~ForcedSimd() { simd::force(before_); }
  ForcedSimd(const ForcedSimd&) = delete;
  ForcedSimd& operator=(const ForcedSimd&) = delete;

 private:
  simd::Target before_;
};

// Calls body() once per supported vector target, each forced in turn.
template <class Body>
void for_each_simd_target(Body&& body) {
  for (const simd::Target t : supported_targets()) {
    SCOPED_TRACE(std::string(simd::name(t)));
    ForcedSimd forced(t);
    body(t);
  }
}

}  // namespace kestrix::testing
