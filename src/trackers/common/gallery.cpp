#include "trackers/common/gallery.h"

#include <algorithm>
#include <limits>

#include "utils/column_dots.h"
#include "utils/features.h"

namespace kestrix {

namespace {

// Dot products of one feature with a block of samples of equal length, each
// summed over k ascending from zero as dot_prefix does. Running the block's
// sums side by side hides the latency of each sum's chain of additions
// without changing any of them.
template <std::size_t B>
void block_dots(const float* const* samples, std::size_t n, const float* feature, float* dots) {
  float acc[B] = {};
  for (std::size_t k = 0; k < n; ++k) {
    const float f = feature[k];
    for (std::size_t b = 0; b < B; ++b) acc[b] += samples[b][k] * f;
  }
  for (std::size_t b = 0; b < B; ++b) dots[b] = acc[b];
}

}  // namespace

float NearestNeighborDistanceMetric::nearest(const std::deque<Sample>& samples,
                                             std::span<const float> feature,
                                             float feature_norm) const {
  if (samples.empty()) return kNoSamples;
  if (feature.empty()) return 1.0f;
  constexpr std::size_t kBlock = 8;
  float best = kNoSamples;
  for (std::size_t i = 0; i < samples.size(); i += kBlock) {
    const std::size_t nb = std::min(kBlock, samples.size() - i);
    float dots[kBlock];
    const float* rows[kBlock];
    bool same_length = nb == kBlock;
    for (std::size_t b = 0; b < nb; ++b) {
      rows[b] = samples[i + b].values.data();
      same_length = same_length && samples[i + b].values.size() == samples[i].values.size();
    }
    if (same_length) {
      block_dots<kBlock>(rows, std::min(samples[i].values.size(), feature.size()),
                         feature.data(), dots);
    } else {
      for (std::size_t b = 0; b < nb; ++b) dots[b] = dot_prefix(samples[i + b].values, feature);
    }
    // Samples in order: the first of equal distances is kept.
    for (std::size_t b = 0; b < nb; ++b) {
      const float norm = samples[i + b].norm;
      const float similarity =
          norm > 1e-6f && feature_norm > 1e-6f ? dots[b] / (norm * feature_norm) : 0.0f;
      float d = 1.0f - similarity;
      if (!(d >= 0.0f)) d = 0.0f;  // below zero or NaN
      if (d < best) best = d;
    }
  }
  return best;
}

float NearestNeighborDistanceMetric::distance(std::uint64_t target,
                                              std::span<const float> feature) const {
  const auto it = galleries_.find(target);
  if (it == galleries_.end()) return kNoSamples;
  return nearest(it->second.samples, feature, l2_norm(feature));
}

NearestNeighborDistanceMetric::Target NearestNeighborDistanceMetric::target(
    std::uint64_t id) const {
  Target t;
  const auto it = galleries_.find(id);
  if (it != galleries_.end()) t.gallery_ = &it->second;
  return t;
}

float NearestNeighborDistanceMetric::distance(Target t, std::span<const float> feature,
                                              float feature_norm) const {
  return t.gallery_ ? nearest(t.gallery_->samples, feature, feature_norm) : kNoSamples;
}

void NearestNeighborDistanceMetric::distance(const EmbeddingList& features,
                                             std::span<const std::uint64_t> targets,
                                             CostMatrix& out) const {
  out.resize(targets.size(), features.size());
  thread_local std::vector<float> norms;
  norms.resize(features.size());
  for (std::size_t j = 0; j < features.size(); ++j) norms[j] = l2_norm(features[j]);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto it = galleries_.find(targets[i]);
    for (std::size_t j = 0; j < features.size(); ++j)
      out(i, j) = it == galleries_.end() ? kNoSamples
                                         : nearest(it->second.samples, features[j], norms[j]);
  }
}

bool NearestNeighborDistanceMetric::beyond(const Gallery& g, std::span<const float> feature,
                                           float feature_norm, float limit) const {
  const GalleryBound& bound = g.bound;
  if (!(limit < 1.0f) || !bound.usable() || feature.size() != bound.dim() ||
      !boundable(feature.size(), feature_norm))
    return false;
  for (const GalleryBound::Cone& cone : bound.cones()) {
    const double dot = dot_prefix(cone.centre, feature);
    if (!(dot <= bound.cached_prune_ratio(cone, limit) * feature_norm)) return false;
  }
  skipped_scans_ += 1;
  return true;
}

float NearestNeighborDistanceMetric::distance_within(Target t, std::span<const float> feature,
                                                     float feature_norm, float limit) const {
  if (!t.gallery_) return kNoSamples;
  const Gallery& g = *t.gallery_;
  if (g.samples.empty()) return kNoSamples;
  if (beyond(g, feature, feature_norm, limit)) return kNoSamples;
  return nearest(g.samples, feature, feature_norm);
}

namespace {

// The frame's features prepared for the bound: the boundable ones of the
// length of the first boundable one, transposed into columns.
struct FeatureColumns {
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<float> norms;         // l2_norm of every feature
  std::vector<std::size_t> column;  // per feature: its column, or kNone
  std::vector<float> transposed;    // dim x cols, k-major, zero padded
  std::size_t dim = 0;
  std::size_t cols = 0;  // a multiple of kColumnGroup

  void prepare(const EmbeddingList& features) {
    const std::size_t m = features.size();
    norms.resize(m);
    column.assign(m, kNone);
    dim = 0;
    std::size_t n = 0;
    for (std::size_t j = 0; j < m; ++j) {
      norms[j] = l2_norm(features[j]);
      if (!boundable(features[j].size(), norms[j])) continue;
      if (n == 0) dim = features[j].size();
      if (features[j].size() == dim) column[j] = n++;
    }
    cols = (n + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
    transposed.assign(dim * cols, 0.0f);
    for (std::size_t j = 0; j < m; ++j) {
      if (column[j] == kNone) continue;
      const std::span<const float> f = features[j];
      for (std::size_t k = 0; k < dim; ++k) transposed[k * cols + column[j]] = f[k];
    }
  }
};

// Cones of several tracks whose dot products with every column are
// computed together.
struct ConeBatch {
  static constexpr std::size_t kRows = 32;
  std::vector<const float*> centres;
  std::vector<double> ratios;
  std::vector<std::size_t> first;  // per track: its first cone; one past the end last
  std::vector<std::size_t> rows;   // per track: its row of the output
  std::vector<NearestNeighborDistanceMetric::Target> galleries;
  std::vector<float> dots;         // cone x column

  void clear() {
    centres.clear();
    ratios.clear();
    first.assign(1, 0);
    rows.clear();
    galleries.clear();
  }
};

}  // namespace

void NearestNeighborDistanceMetric::distance_within(const EmbeddingList& features,
                                                    std::span<const std::uint64_t> targets,
                                                    float limit, CostMatrix& out) const {
  if (!(limit < 1.0f)) {  // the bound never proves a distance beyond such a limit
    distance(features, targets, out);
    return;
  }
  out.resize(targets.size(), features.size());
  thread_local FeatureColumns f;
  thread_local ConeBatch batch;
  f.prepare(features);
  batch.clear();

  // The tracks of the batch: one dot product with each cone centre per
  // cell, and the full scan only where some cone cannot rule the cell out.
  auto flush = [&] {
    const std::size_t n = batch.centres.size();
    if (n == 0) return;
    batch.dots.resize(n * f.cols);
    for (std::size_t r = 0; r < n; r += kRowGroup)
      row_column_dots({batch.centres.data() + r, std::min(kRowGroup, n - r)},
                      f.transposed.data(), f.dim, f.cols, batch.dots.data() + r * f.cols);
    for (std::size_t t = 0; t < batch.rows.size(); ++t) {
      const Gallery& g = *batch.galleries[t].gallery_;
      std::span<float> row = out.row(batch.rows[t]);
      for (std::size_t j = 0; j < features.size(); ++j) {
        const std::size_t c = f.column[j];
        bool beyond = c != FeatureColumns::kNone;
        for (std::size_t k = batch.first[t]; beyond && k < batch.first[t + 1]; ++k)
          beyond = static_cast<double>(batch.dots[k * f.cols + c]) <= batch.ratios[k] * f.norms[j];
        if (beyond) {
          row[j] = kNoSamples;
          skipped_scans_ += 1;
        } else {
          row[j] = nearest(g.samples, features[j], f.norms[j]);
        }
      }
    }
    batch.clear();
  };

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto it = galleries_.find(targets[i]);
    std::span<float> row = out.row(i);
    if (it == galleries_.end() || it->second.samples.empty()) {
      std::fill(row.begin(), row.end(), kNoSamples);
      continue;
    }
    const Gallery& g = it->second;
    const std::span<const GalleryBound::Cone> cones = g.bound.cones();
    bool bounded = f.cols > 0 && g.bound.usable() && g.bound.dim() == f.dim;
    if (bounded && batch.centres.size() + cones.size() > ConeBatch::kRows) flush();
    const std::size_t mark = batch.centres.size();
    for (std::size_t k = 0; bounded && k < cones.size(); ++k) {
      const double ratio = g.bound.cached_prune_ratio(cones[k], limit);
      bounded = ratio > -std::numeric_limits<double>::infinity();
      batch.centres.push_back(cones[k].centre.data());
      batch.ratios.push_back(ratio);
    }
    if (!bounded) {
      batch.centres.resize(mark);
      batch.ratios.resize(mark);
      for (std::size_t j = 0; j < features.size(); ++j)
        row[j] = nearest(g.samples, features[j], f.norms[j]);
      continue;
    }
    batch.first.push_back(batch.centres.size());
    batch.rows.push_back(i);
    Target t;
    t.gallery_ = &g;
    batch.galleries.push_back(t);
  }
  flush();
}

void NearestNeighborDistanceMetric::add_sample(std::uint64_t id,
                                               std::span<const float> embedding) {
  Gallery& g = galleries_[id];
  g.samples.push_back({std::vector<float>(embedding.begin(), embedding.end()), l2_norm(embedding)});
  if (bounded_) g.bound.added(g.samples.back().values, g.samples.back().norm);
  while (g.samples.size() > budget_) {
    if (bounded_) g.bound.dropped(g.samples.front().values, g.samples.front().norm);
    g.samples.pop_front();
  }
  if (bounded_ && g.bound.stale(g.samples.size())) g.bound.rebuild(g.samples);
}

void NearestNeighborDistanceMetric::keep_bounds() {
  bounded_ = true;
  rebuild_bounds();
}

void NearestNeighborDistanceMetric::retain(std::span<const std::uint64_t> active) {
  thread_local std::vector<std::uint64_t> sorted;
  sorted.assign(active.begin(), active.end());
  std::sort(sorted.begin(), sorted.end());
  std::erase_if(galleries_, [&](const auto& entry) {
    return !std::binary_search(sorted.begin(), sorted.end(), entry.first);
  });
}

void NearestNeighborDistanceMetric::add_samples(
    std::span<const std::pair<std::uint64_t, std::vector<float>>> pairs,
    std::span<const std::uint64_t> active) {
  for (const auto& [id, embedding] : pairs) add_sample(id, embedding);
  retain(active);
}

void NearestNeighborDistanceMetric::rebuild_bounds() {
  for (auto& [id, g] : galleries_) g.bound.rebuild(g.samples);
}

std::size_t NearestNeighborDistanceMetric::sample_count(std::uint64_t id) const {
  const auto it = galleries_.find(id);
  return it == galleries_.end() ? 0 : it->second.samples.size();
}

}  // namespace kestrix
