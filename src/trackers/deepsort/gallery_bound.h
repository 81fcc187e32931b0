// A bound that lets a gallery skip its full scan for an embedding that
// cannot come close to any of its samples.
//
// Every sample s the bound covers lies, as a unit vector s/|s| (exact real
// arithmetic), within `radius` of the float vector `centre`. For a feature
// f, s/|s| . f/|f| <= centre . f/|f| + radius, so one dot product with the
// centre caps the similarity of every sample. ceiling() widens that cap by
// the worst-case rounding of the exact scan (float dot products summed in
// element order, float norms, division, 1 - similarity), so a distance it
// declares beyond a limit is beyond it in the scan's own arithmetic too.
//
// The analysis needs finite vectors of one length (at most 2^16) whose
// float norms lie in [2^-19, 2^40]: no product or sum overflows and
// underflow is negligible against the relative error. Samples outside that
// (other lengths, NaN, infinities, near-zero vectors) make the bound
// unusable until they leave the gallery.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kestrix {

// Whether a vector of `length` elements with float l2 norm `norm` is one
// the error analysis covers.
bool boundable(std::size_t length, float norm);

class GalleryBound {
 public:
  // Whether every sample is covered, so that ceiling() holds for all.
  bool usable() const { return uncovered_ == 0 && !centre_.empty(); }
  std::span<const float> centre() const { return centre_; }
  std::size_t dim() const { return centre_.size(); }

  // An upper bound on the similarity the exact scan computes between any
  // covered sample and a boundable feature of length dim() with float norm
  // `feature_norm`, given `centre_dot`, the float dot product of centre()
  // and the feature summed in element order.
  double ceiling(float centre_dot, float feature_norm) const;

  // Keeps the bound true for a sample appended to, or dropped from, the
  // gallery (values and their float norm).
  void added(std::span<const float> values, float norm);
  void dropped(std::span<const float> values, float norm);

  // Whether a rebuild would pay: many samples came in since the last one
  // (each may have widened the radius), or some are not covered.
  bool stale(std::size_t sample_count) const;

  // Centre on the mean direction of the samples and measure the radius
  // afresh. `Samples` iterates records with `values` and `norm`.
  template <class Samples>
  void rebuild(const Samples& samples);

 private:
  void reset(std::size_t dim);
  void accumulate(std::span<const float> values, std::vector<double>& sum) const;
  void finish(const std::vector<double>& sum);

  std::vector<float> centre_;
  double radius_ = 0.0;       // >= |s/|s| - centre| for every covered sample
  double centre_norm_ = 0.0;  // >= |centre|
  std::size_t uncovered_ = 0;
  std::size_t added_since_rebuild_ = 0;
};

// Whether a distance whose similarity is at most `ceiling` exceeds `limit`
// in the exact scan's float arithmetic, rounding of 1 - similarity included.
// False for a NaN limit.
bool distance_exceeds(double ceiling, float limit);

template <class Samples>
void GalleryBound::rebuild(const Samples& samples) {
  if (samples.empty()) {
    reset(0);
    return;
  }
  reset(samples.back().values.size());
  std::vector<double> sum(dim(), 0.0);
  for (const auto& s : samples) {
    if (boundable(s.values.size(), s.norm) && s.values.size() == dim())
      accumulate(s.values, sum);
    else
      uncovered_ += 1;
  }
  finish(sum);
  for (const auto& s : samples)
    if (boundable(s.values.size(), s.norm) && s.values.size() == dim()) added(s.values, s.norm);
  added_since_rebuild_ = 0;
}

}  // namespace kestrix
