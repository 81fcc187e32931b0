// A bound that lets a gallery skip its full scan for an embedding that
// cannot come close to any of its samples.
//
// The samples are grouped into a few cones. Every sample s of a cone lies,
// as a unit vector s/|s| (exact real arithmetic), within the angle
// acos(cos_floor) of the direction of the cone's float vector `centre`. A
// feature f at angle phi from that direction is then at least
// phi - acos(cos_floor) away from every sample of the cone, so one dot
// product with each centre caps the similarity of every sample. The cap is
// widened by the worst-case rounding of the exact scan (float dot products
// summed in element order, float norms, product, quotient, 1 - similarity),
// so a distance declared beyond a limit is beyond it in the scan's own
// arithmetic too.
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
  static constexpr std::size_t kMaxCones = 4;

  struct Cone {
    std::vector<float> centre;
    double cos_floor = 1.0;  // <= cos(s, centre) for every sample of the cone
    double norm_lo = 0.0, norm_hi = 0.0;  // around |centre|
    // prune_ratio(limit) of the last limit asked, for single-cell callers.
    mutable float ratio_limit = 2.0f;  // 2 and more: none computed
    mutable double ratio = 0.0;
  };

  // Whether every sample is covered by a cone narrower than a half-space,
  // so that the bound holds for all of them.
  bool usable() const { return usable_; }
  std::size_t dim() const { return dim_; }
  std::span<const Cone> cones() const { return {cones_.data(), n_cones_}; }

  // An upper bound on the similarity the exact scan computes between a
  // sample of `cone` and a boundable feature of length dim(), given the
  // ratio (centre . f) / |f| of the float dot product of the centre and the
  // feature summed in element order and the feature's float norm.
  double ceiling(const Cone& cone, double ratio) const;

  // A ratio r such that every cone distance is provably beyond `limit` for
  // features with (centre . f) <= r * |f| (float dot and norm as above,
  // the product r * |f| in double); -infinity when there is none.
  double prune_ratio(const Cone& cone, float limit) const;
  // The same, remembered per cone for the last limit below 1.
  double cached_prune_ratio(const Cone& cone, float limit) const;

  // Keeps the bound true for a sample appended to, or dropped from, the
  // gallery (values and their float norm).
  void added(std::span<const float> values, float norm);
  void dropped(std::span<const float> values, float norm);

  // Whether a rebuild would pay: many samples came in since the last one
  // (each may have widened a cone), or some are not covered.
  bool stale(std::size_t sample_count) const;

  // Groups the samples into cones afresh. `Samples` iterates records with
  // `values` and `norm`.
  template <class Samples>
  void rebuild(const Samples& samples);

 private:
  bool covers(std::span<const float> values, float norm) const;
  void begin_rebuild(std::size_t dim);
  void collect(std::span<const float> values);
  void end_rebuild();
  void update_usable();
  Cone& new_cone();

  std::size_t dim_ = 0;
  std::vector<Cone> cones_;  // the first n_cones_ are in use; the rest keep their buffers
  std::size_t n_cones_ = 0;
  std::size_t uncovered_ = 0;   // samples of another length or out of range
  bool complete_ = true;        // false: a rebuild left samples without a cone
  std::size_t added_since_rebuild_ = 0;
  bool usable_ = false;
};

// Whether a distance whose similarity is at most `ceiling` exceeds `limit`
// in the exact scan's float arithmetic, rounding of 1 - similarity included.
// False for a NaN limit.
bool distance_exceeds(double ceiling, float limit);

template <class Samples>
void GalleryBound::rebuild(const Samples& samples) {
  begin_rebuild(samples.empty() ? 0 : samples.back().values.size());
  for (const auto& s : samples) {
    if (covers(s.values, s.norm))
      collect(s.values);
    else
      uncovered_ += 1;
  }
  end_rebuild();
}

}  // namespace kestrix
