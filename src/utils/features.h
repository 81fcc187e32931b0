// Appearance-embedding arithmetic shared by the appearance trackers.
#pragma once

#include <span>
#include <vector>

namespace kestrix {

// Square root of the sum of squares, summed in element order from zero.
float l2_norm(std::span<const float> v);

// Sum of a[k] * b[k] over the positions both vectors have.
float dot_prefix(std::span<const float> a, std::span<const float> b);

// Cosine similarity of a and b given their norms: dot / (|a| |b|) when both
// norms exceed 1e-6, otherwise 0 (also for a NaN norm).
float cosine_similarity(std::span<const float> a, float norm_a, std::span<const float> b,
                        float norm_b);

// v scaled to unit length; an unchanged copy when the norm is at most 1e-12.
std::vector<float> l2_normalize(std::span<const float> v);

}  // namespace kestrix
