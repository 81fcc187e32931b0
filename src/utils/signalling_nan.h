// Finding a signalling NaN in a block of floats read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/ieee.h"

namespace kestrix {

// True when some value is a signalling NaN. A block read in place keeps its
// bits, where every other path stores such a NaN quiet (as a conversion
// through double does), so a block holding one is copied, quieted, instead.
// Four values at a time in a vector register (the compiler's generic
// vectors: SSE2 or NEON), integer comparisons of the bits only.
inline bool has_signalling_nan(const float* values, std::size_t count) {
  using Lanes = std::int32_t __attribute__((vector_size(16)));
  Lanes found_lanes{};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Lanes bits;
    std::memcpy(&bits, values + i, sizeof bits);
    // Magnitudes above infinity's and below the first quiet NaN's: every
    // exponent bit set, the quiet bit clear, a payload that is not zero.
    const Lanes magnitude = bits & 0x7fffffff;
    found_lanes |= (magnitude > 0x7f800000) & (magnitude < 0x7fc00000);
  }
  bool found = (found_lanes[0] | found_lanes[1] | found_lanes[2] | found_lanes[3]) != 0;
  for (; i < count; ++i) found |= is_signalling_nan(values[i]);
  return found;
}

}  // namespace kestrix
