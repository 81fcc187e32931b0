// Finding a signalling NaN in a block of floats read in place.
#pragma once

#include <cstddef>

#include "utils/ieee.h"

namespace kestrix {

// True when some value is a signalling NaN. A block read in place keeps its
// bits, where every other path stores such a NaN quiet (as a conversion
// through double does), so a block holding one is copied, quieted, instead.
inline bool has_signalling_nan(const float* values, std::size_t count) {
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) found |= is_signalling_nan(values[i]);
  return found;
}

}  // namespace kestrix
