// The special floats the tests feed to the trackers and kernels.
#pragma once

#include <limits>

namespace kestrix::testing {

inline constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace kestrix::testing
