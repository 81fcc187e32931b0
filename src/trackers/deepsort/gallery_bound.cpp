#include "trackers/deepsort/gallery_bound.h"

#include <algorithm>
#include <cmath>

namespace kestrix {
namespace {

constexpr double kUnitRoundoff = 0x1p-24;  // float
constexpr std::size_t kMaxLength = std::size_t{1} << 16;

// Relative error of a float dot product of n terms summed in order (and of
// a float norm), underflow included for the norms boundable() admits:
// gamma_n <= n 2^-23 while n 2^-24 <= 2^-8, plus slack.
double relative_error(std::size_t n) { return static_cast<double>(n + 8) * 0x1p-23; }

// |s/|s| - c| for a boundable s, in double, widened by more than the
// double rounding of its computation (relative n 2^-52 and absolute 2^-50
// at most for these lengths).
double unit_distance(std::span<const float> s, std::span<const float> c) {
  double ss = 0.0;
  for (const float v : s) ss += static_cast<double>(v) * v;
  const double norm = std::sqrt(ss);
  double dd = 0.0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double diff = static_cast<double>(s[k]) / norm - c[k];
    dd += diff * diff;
  }
  const double d = std::sqrt(dd);
  return d * (1.0 + static_cast<double>(s.size() + 8) * 0x1p-50) + 1e-9;
}

}  // namespace

bool boundable(std::size_t length, float norm) {
  return length > 0 && length <= kMaxLength && norm >= 0x1p-19f && norm <= 0x1p40f;
}

double GalleryBound::ceiling(float centre_dot, float feature_norm) const {
  const double eps = relative_error(dim());
  // centre . f/|f| from the float dot (error <= eps |centre| |f|) and the
  // float norm (|f| within a factor 1 +- eps of it).
  const double q = static_cast<double>(centre_dot) / feature_norm;
  const double cos_cap = q + std::abs(q) * eps + eps * centre_norm_ + radius_ + 1e-12;
  // The scan: dot within eps |s| |f| of s . f, each norm within 1 +- eps,
  // their product and the quotient rounded once each.
  const double u = kUnitRoundoff;
  const double k = (1.0 + u) / ((1.0 - eps) * (1.0 - eps) * (1.0 - u));
  return std::max(0.0, (cos_cap + eps) * k) * (1.0 + 1e-12) + 1e-12;
}

bool distance_exceeds(double ceiling, float limit) {
  // distance = fl(1 - similarity) >= 1 - ceiling - 2^-23 for similarities
  // of magnitude up to about 1 (the clamp at 0 only raises it).
  return 1.0 - ceiling - 0x1p-22 - 1e-9 > static_cast<double>(limit);
}

void GalleryBound::added(std::span<const float> values, float norm) {
  added_since_rebuild_ += 1;
  if (!boundable(values.size(), norm) || values.size() != dim()) {
    uncovered_ += 1;
    return;
  }
  radius_ = std::max(radius_, unit_distance(values, centre_));
}

void GalleryBound::dropped(std::span<const float> values, float norm) {
  // The radius stays an upper bound for the samples left.
  if (!boundable(values.size(), norm) || values.size() != dim()) uncovered_ -= 1;
}

bool GalleryBound::stale(std::size_t sample_count) const {
  return uncovered_ > 0 ? added_since_rebuild_ >= 4 : 2 * added_since_rebuild_ > sample_count;
}

void GalleryBound::reset(std::size_t dim) {
  centre_.assign(dim, 0.0f);
  radius_ = 0.0;
  centre_norm_ = 0.0;
  uncovered_ = 0;
  added_since_rebuild_ = 0;
}

void GalleryBound::accumulate(std::span<const float> values, std::vector<double>& sum) const {
  double ss = 0.0;
  for (const float v : values) ss += static_cast<double>(v) * v;
  const double norm = std::sqrt(ss);
  for (std::size_t k = 0; k < values.size(); ++k) sum[k] += values[k] / norm;
}

void GalleryBound::finish(const std::vector<double>& sum) {
  // The mean direction, scaled to unit length (any centre is valid; this
  // one keeps the radius small for a tight cluster).
  double ss = 0.0;
  for (const double v : sum) ss += v * v;
  const double norm = std::sqrt(ss);
  double cc = 0.0;
  for (std::size_t k = 0; k < sum.size(); ++k) {
    centre_[k] = norm > 0.0 ? static_cast<float>(sum[k] / norm) : 0.0f;
    cc += static_cast<double>(centre_[k]) * centre_[k];
  }
  centre_norm_ = std::sqrt(cc) * (1.0 + 1e-12) + 1e-12;
}

}  // namespace kestrix
