// The exact nearest-neighbour scan of a gallery against many features at
// once, on the blocked dot-product kernel.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "trackers/common/records.h"
#include "utils/dot_products.h"

namespace kestrix {

// The cosine distance the scan gives a sample and a feature from their dot
// product and float norms: 1 - dot / (|s| |f|), or 1 where either norm is
// at most 1e-6; NaN and values below zero become 0.
inline float cosine_distance(float dot, float sample_norm, float feature_norm) {
  const float similarity =
      sample_norm > 1e-6f && feature_norm > 1e-6f ? dot / (sample_norm * feature_norm) : 0.0f;
  const float d = 1.0f - similarity;
  return d >= 0.0f ? d : 0.0f;
}

// A frame's features as columns: the non-empty ones of the length of the
// first non-empty one, transposed and zero padded for dot_products.
struct FeatureColumns {
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<float> norms;         // l2_norm of every feature
  std::vector<std::size_t> column;  // per feature: its column, or kNone
  std::vector<float> transposed;    // dim x cols, k-major
  std::size_t dim = 0;
  std::size_t cols = 0;  // a multiple of kDotColumns

  void prepare(const EmbeddingList& features);
};

// Rows of one gallery scanned against chosen columns. Its buffers are kept
// from call to call.
class GalleryScan {
 public:
  // For each feature j of `cells` (all columns of `f`), the smallest cosine
  // distance of the feature to the samples, which are all of length f.dim
  // (`rows` their values, `norms` their float norms, oldest first):
  // row[j] = the nearest distance, first of equal ones kept, as the scan of
  // one sample after the other gives it.
  void nearest(std::span<const float* const> rows, std::span<const float> norms,
               const FeatureColumns& f, std::span<const std::size_t> cells, std::span<float> row);

  // nearest() for a gallery of records with `values` and `norm`; false
  // (and nothing written) when some sample is not of length f.dim.
  template <class Samples>
  bool nearest_of(const Samples& samples, const FeatureColumns& f,
                  std::span<const std::size_t> cells, std::span<float> row);

 private:
  std::vector<const float*> rows_;
  std::vector<float> norms_;
  std::vector<float> chosen_;  // the cells' columns, transposed
  std::vector<float> dots_;    // sample x chosen column
};

template <class Samples>
bool GalleryScan::nearest_of(const Samples& samples, const FeatureColumns& f,
                             std::span<const std::size_t> cells, std::span<float> row) {
  rows_.clear();
  norms_.clear();
  for (const auto& s : samples) {
    if (s.values.size() != f.dim) return false;
    rows_.push_back(s.values.data());
    norms_.push_back(s.norm);
  }
  nearest(rows_, norms_, f, cells, row);
  return true;
}

}  // namespace kestrix
