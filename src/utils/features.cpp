/*
 * Plain scalar loops for vector norms, dot products, cosine similarity and unit scaling, with
 * near-zero norms handled before any division.
 */
#include "utils/features.h"

#include <algorithm>
#include <cmath>

namespace kestrix {

float l2_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  return std::sqrt(sum);
}

float dot_prefix(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f;
  for (std::size_t k = 0; k < n; ++k) dot += a[k] * b[k];
  return dot;
}

float cosine_similarity(std::span<const float> a, float norm_a, std::span<const float> b,
                        float norm_b) {
  // Written as negated comparisons because a NaN norm fails `>` and must also take this exit.
  if (!(norm_a > 1e-6f) || !(norm_b > 1e-6f)) return 0.0f;
  return dot_prefix(a, b) / (norm_a * norm_b);
}

std::vector<float> l2_normalize(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  const float norm = l2_norm(v);
  // A NaN norm fails this test, so the division makes every element NaN.
  if (norm <= 1e-12f) return out;
  for (float& x : out) x /= norm;
  return out;
}

}  // namespace kestrix
