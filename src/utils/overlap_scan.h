// The box test of an overlap scan, on the widest vector unit the processor
// has: exact comparisons only, so every target gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/geometry.h"

namespace kestrix {

// For boxes given by their edges (blocks of `len` lefts, rights, tops and
// bottoms, `len` a multiple of 8), sets bit j % 64 of words[j / 64] when
// box j's left < query's right, query's left < box's right, and likewise in
// y; clears the other bits. words holds len / 64 rounded up.
void overlap_scan_bits(const float* edges, std::size_t len, const Tlwh& query,
                       std::uint64_t* words);

}  // namespace kestrix
