#include "trackers/common/gallery_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrix {
namespace {

constexpr double kUnitRoundoff = 0x1p-24;  // float
constexpr std::size_t kMaxLength = std::size_t{1} << 16;
// A sample whose cosine to a cone's centre is below this starts, or joins,
// another cone when the bound is rebuilt.
constexpr double kConeCos = 0.7;

// Relative error of a float dot product of n terms summed in order (and of
// a float norm), underflow included for the norms boundable() admits:
// gamma_n <= n 2^-23 while n 2^-24 <= 2^-8, plus slack.
double relative_error(std::size_t n) { return static_cast<double>(n + 8) * 0x1p-23; }

// The scan's similarity from the exact cosine: the dot within eps |s| |f|
// of s . f, each norm within a factor 1 +- eps, their product and the
// quotient rounded once each.
double rounding_factor(double eps) {
  const double u = kUnitRoundoff;
  return (1.0 + u) / ((1.0 - eps) * (1.0 - eps) * (1.0 - u));
}

// Slack for a double computation over n elements: far more than its
// rounding (relative n 2^-52 at most, for these lengths and magnitudes).
double double_slack(std::size_t n) { return 1e-9 + static_cast<double>(n + 8) * 0x1p-50; }

double norm_of(std::span<const float> v) {
  double ss = 0.0;
  for (const float x : v) ss += static_cast<double>(x) * x;
  return std::sqrt(ss);
}

// A lower bound on cos(s, cone centre), exact reals.
double cos_floor_of(std::span<const float> s, const GalleryBound::Cone& cone) {
  double dot = 0.0;
  for (std::size_t k = 0; k < s.size(); ++k) dot += static_cast<double>(s[k]) * cone.centre[k];
  const double c = dot >= 0.0 ? cone.norm_hi : cone.norm_lo;
  return std::min(1.0, dot / (norm_of(s) * c) - double_slack(s.size()));
}

// Sets the rounding interval around the float norm of the cone's centre,
// which is returned (exact reals, up to double rounding).
double measure_centre(GalleryBound::Cone& cone) {
  const double c = norm_of(cone.centre);
  const double slack = double_slack(cone.centre.size());
  cone.norm_lo = std::max(0.0, c * (1.0 - slack) - 1e-12);
  cone.norm_hi = c * (1.0 + slack) + 1e-12;
  return c;
}

// Buffers of a rebuild: the unit vectors of the covered samples, in
// double, and which cone each went to.
struct RebuildScratch {
  std::vector<double> units;
  std::vector<std::size_t> cone_of;
  std::vector<double> sum;
};
thread_local RebuildScratch scratch;

}  // namespace

bool boundable(std::size_t length, float norm) {
  return length > 0 && length <= kMaxLength && norm >= 0x1p-19f && norm <= 0x1p40f;
}

bool distance_exceeds(double ceiling, float limit) {
  // distance = fl(1 - similarity) >= 1 - ceiling - 2^-23 for similarities
  // of magnitude up to about 1 (the clamp at 0 only raises it).
  return 1.0 - ceiling - 0x1p-22 - 1e-9 > static_cast<double>(limit);
}

double GalleryBound::ceiling(const Cone& cone, double ratio) const {
  const double eps = relative_error(dim_);
  // x, an upper bound on the cosine of the centre and the feature: the
  // float dot is within eps |centre| |f| of the exact one, |f| within a
  // factor 1 +- eps of its float norm.
  double x = ratio >= 0.0 ? ratio * (1.0 + eps) / cone.norm_lo : ratio * (1.0 - eps) / cone.norm_hi;
  x += eps + 1e-12;
  // Every sample lies within the angle acos(a) of the centre; a feature
  // closer to the centre than that gets no cap.
  const double a = cone.cos_floor;
  if (!(a > 0.0) || !(x < a)) return 2.0;
  x = std::max(x, -1.0);
  // cos(phi - acos(a)) with cos(phi) = x, which grows with x below a.
  const double cos_cap =
      x * a + std::sqrt(std::max(0.0, 1.0 - x * x)) * std::sqrt(std::max(0.0, 1.0 - a * a)) +
      1e-12;
  return std::max(0.0, (cos_cap + eps) * rounding_factor(eps)) * (1.0 + 1e-12) + 1e-12;
}

double GalleryBound::prune_ratio(const Cone& cone, float limit) const {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if (!(cone.cos_floor > 0.0) || !(cone.norm_lo > 0.0)) return kNone;
  const double eps = relative_error(dim_);
  // ceiling() inverted: the largest cos_cap it accepts, the largest x
  // giving that cap, the largest ratio giving that x; each step a little
  // inside, and the result checked against ceiling() itself.
  const double t = 1.0 - 0x1p-22 - 1e-9 - static_cast<double>(limit);
  const double cap = ((t - 1e-12) / (1.0 + 1e-12)) / rounding_factor(eps) - eps - 2e-12 - 1e-9;
  if (!(cap > -1.0)) return kNone;
  const double a = cone.cos_floor;
  double x_max = a;
  if (cap < 1.0) {
    const double angle = std::acos(a) + std::acos(cap);
    if (!(angle < 3.14159)) return kNone;
    x_max = std::cos(angle);
  }
  const double y = x_max - eps - 1e-12 - 1e-9;
  double ratio = y >= 0.0 ? y * cone.norm_lo / (1.0 + eps) : y * cone.norm_hi / (1.0 - eps);
  ratio -= 1e-9 * (1.0 + std::abs(ratio));
  return distance_exceeds(ceiling(cone, ratio), limit) ? ratio : kNone;
}

double GalleryBound::cached_prune_ratio(const Cone& cone, float limit) const {
  if (!(limit < 1.0f)) return prune_ratio(cone, limit);
  if (cone.ratio_limit != limit) {
    cone.ratio = prune_ratio(cone, limit);
    cone.ratio_limit = limit;
  }
  return cone.ratio;
}

bool GalleryBound::covers(std::span<const float> values, float norm) const {
  return values.size() == dim_ && boundable(values.size(), norm);
}

void GalleryBound::added(std::span<const float> values, float norm) {
  added_since_rebuild_ += 1;
  if (!covers(values, norm) || n_cones_ == 0) {
    uncovered_ += 1;
    usable_ = false;
    return;
  }
  // The cone the sample is closest to takes it.
  Cone* best = &cones_[0];
  double best_cos = cos_floor_of(values, cones_[0]);
  for (std::size_t c = 1; c < n_cones_; ++c) {
    const double cos = cos_floor_of(values, cones_[c]);
    if (cos > best_cos) best = &cones_[c], best_cos = cos;
  }
  // A sample far from a tight cone (another object's, a stray detection's)
  // would widen it until it proves nothing, every scan of the track then
  // running in full until the next rebuild: while there is room, it gets a
  // cone of its own, centred on its direction. Cones already wide (noisy
  // samples) widen as before: more cones would cost more than they prove.
  if (best_cos < kConeCos && best->cos_floor >= kConeCos && n_cones_ < kMaxCones) {
    const double norm = norm_of(values);
    Cone& own = new_cone();
    for (std::size_t k = 0; k < dim_; ++k) own.centre[k] = static_cast<float>(values[k] / norm);
    measure_centre(own);
    own.cos_floor = cos_floor_of(values, own);
    update_usable();
    return;
  }
  best->cos_floor = std::min(best->cos_floor, best_cos);
  best->ratio_limit = 2.0f;  // the floor may have moved
  update_usable();
}

void GalleryBound::dropped(std::span<const float> values, float norm) {
  // The floors stay floors for the samples left.
  if (!covers(values, norm) || n_cones_ == 0) uncovered_ -= 1;
  update_usable();
}

bool GalleryBound::stale(std::size_t sample_count) const {
  if (added_since_rebuild_ >= std::max<std::size_t>(4, (sample_count + 1) / 2)) return true;
  // Uncovered samples leave as new ones come; none covered at all (the
  // first sample, a change of length) calls for a rebuild at once.
  return uncovered_ == sample_count;
}

void GalleryBound::begin_rebuild(std::size_t dim) {
  dim_ = dim;
  n_cones_ = 0;
  uncovered_ = 0;
  complete_ = true;
  added_since_rebuild_ = 0;
  scratch.units.clear();
}

void GalleryBound::collect(std::span<const float> values) {
  // Times the reciprocal: within a rounding or two of the quotient, far
  // inside the slack every floor is measured with.
  const double inv = 1.0 / norm_of(values);
  const std::size_t at = scratch.units.size();
  scratch.units.resize(at + values.size());
  double* units = scratch.units.data() + at;
  for (std::size_t k = 0; k < values.size(); ++k) units[k] = values[k] * inv;
}

void GalleryBound::end_rebuild() {
  RebuildScratch& s = scratch;
  const std::size_t n = dim_ == 0 ? 0 : s.units.size() / dim_;
  constexpr std::size_t kOpen = ~std::size_t{0};
  s.cone_of.assign(n, kOpen);
  std::size_t open = n;
  // Each cone centres on the mean direction of the samples not yet in a
  // cone and takes those within kConeCos of it; the last takes the rest.
  while (open > 0 && n_cones_ < kMaxCones) {
    s.sum.assign(dim_, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      if (s.cone_of[i] == kOpen)
        for (std::size_t k = 0; k < dim_; ++k) s.sum[k] += s.units[i * dim_ + k];
    double ss = 0.0;
    for (const double v : s.sum) ss += v * v;
    if (!(ss > 0.0)) break;  // no direction: the rest stays uncovered
    const double sn = std::sqrt(ss);
    Cone& cone = new_cone();
    for (std::size_t k = 0; k < dim_; ++k) cone.centre[k] = static_cast<float>(s.sum[k] / sn);
    const double c = measure_centre(cone);
    const bool last = n_cones_ == kMaxCones;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s.cone_of[i] != kOpen) continue;
      double dot = 0.0;
      for (std::size_t k = 0; k < dim_; ++k) dot += s.units[i * dim_ + k] * cone.centre[k];
      if (last || dot / c >= kConeCos) s.cone_of[i] = n_cones_ - 1, ++taken;
    }
    if (taken == 0)  // all far from their mean: one cone for them all
      for (std::size_t i = 0; i < n; ++i)
        if (s.cone_of[i] == kOpen) s.cone_of[i] = n_cones_ - 1, ++taken;
    open -= taken;
  }
  complete_ = open == 0;
  // Floors measured from the samples' own directions.
  for (std::size_t i = 0; i < n; ++i) {
    if (s.cone_of[i] == kOpen) continue;
    Cone& cone = cones_[s.cone_of[i]];
    double dot = 0.0;
    for (std::size_t k = 0; k < dim_; ++k) dot += s.units[i * dim_ + k] * cone.centre[k];
    const double c = dot >= 0.0 ? cone.norm_hi : cone.norm_lo;
    cone.cos_floor = std::min(cone.cos_floor, std::min(1.0, dot / c - double_slack(dim_)));
  }
  update_usable();
}

GalleryBound::Cone& GalleryBound::new_cone() {
  if (n_cones_ == cones_.size()) cones_.emplace_back();
  Cone& cone = cones_[n_cones_++];
  cone.centre.resize(dim_);
  cone.cos_floor = 1.0;
  cone.norm_lo = cone.norm_hi = 0.0;
  cone.ratio_limit = 2.0f;
  return cone;
}

void GalleryBound::update_usable() {
  usable_ = uncovered_ == 0 && complete_ && n_cones_ > 0;
  for (const Cone& c : cones()) usable_ = usable_ && c.cos_floor > 0.0 && c.norm_lo > 0.0;
}

}  // namespace kestrix
