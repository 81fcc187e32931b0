/*
 * Finds each feature's smallest cosine distance to a gallery through one blocked matrix product.
 * prepare() lays a frame's features out as padded columns; nearest() gathers the wanted ones,
 * multiplies them by the samples and reduces each column to its minimum. prepare() must run first,
 * as nearest() uses its column map unchecked.
 */
#include "trackers/common/gallery_scan.h"

#include "trackers/common/gallery.h"
#include "utils/errors.h"
#include "utils/features.h"

namespace kestrix {

void FeatureColumns::prepare(const EmbeddingList& features) {
  const std::size_t m = features.size();
  norms.resize(m);
  column.assign(m, kNone);
  dim = 0;
  std::size_t n = 0;
  for (std::size_t j = 0; j < m; ++j) {
    norms[j] = l2_norm(features[j]);
    if (features[j].empty()) continue;
    if (n == 0) dim = features[j].size();
    // Lengths 0, 4, 3, 4 set dim to 4 and give columns kNone, 0, kNone, 1.
    if (features[j].size() == dim) column[j] = n++;
  }
  cols = (n + kDotColumns - 1) / kDotColumns * kDotColumns;
  transposed.assign(dim * cols, 0.0f);
  for (std::size_t j = 0; j < m; ++j) {
    if (column[j] == kNone) continue;
    const std::span<const float> v = features[j];
    for (std::size_t k = 0; k < dim; ++k) transposed[k * cols + column[j]] = v[k];
  }
}

void GalleryScan::nearest(std::span<const float* const> rows, std::span<const float> norms,
                          const FeatureColumns& f, std::span<const std::size_t> cells,
                          std::span<float> row) {
  if (cells.empty()) return;
  // Checked after the early return, so an empty gallery passes when no cells are asked for.
  ensure(!rows.empty() && rows.size() == norms.size(), "a scan needs samples with their norms");
  // The cells' columns side by side, so that the kernel computes no others.
  const std::size_t n = cells.size();
  const std::size_t stride = (n + kDotColumns - 1) / kDotColumns * kDotColumns;
  chosen_.assign(f.dim * stride, 0.0f);
  for (std::size_t k = 0; k < f.dim; ++k) {
    const float* from = f.transposed.data() + k * f.cols;
    float* to = chosen_.data() + k * stride;
    // Each cell must have a column: kNone used as an index would read far out of bounds.
    for (std::size_t t = 0; t < n; ++t) to[t] = from[f.column[cells[t]]];
  }
  dots_.resize(rows.size() * stride);
  dot_products(rows, chosen_.data(), f.dim, stride, dots_.data());
  // Samples in order: the first of equal distances is kept.
  for (std::size_t t = 0; t < n; ++t) {
    const float feature_norm = f.norms[cells[t]];
    float best = kNoSamples;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const float d = cosine_distance(dots_[i * stride + t], norms[i], feature_norm);
      if (d < best) best = d;
    }
    // Indexed by feature, not by position in `cells`; entries of other features keep their values.
    row[cells[t]] = best;
  }
}

}  // namespace kestrix
