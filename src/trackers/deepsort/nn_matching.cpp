/*
 * Stores the past embeddings of each track and measures how close a new embedding comes to them in
 * cosine distance. add_sample() and retain() change the galleries, and the distance queries read
 * them. The distance() forms scan a gallery in full through nearest(). The distance_within() forms
 * first ask the gallery's bound whether the scan can be skipped, and give kNoSamples where it
 * proves the distance beyond the limit. Cells that are not proven beyond are scanned as usual, so
 * an exact distance above the limit can still come back.
 */
#include "trackers/deepsort/nn_matching.h"

#include <algorithm>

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

// An empty gallery is tested before an empty feature, so a track without samples gives kNoSamples
// even then.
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
    // Only a full block of equally long samples is summed side by side. With 20 samples the blocks
    // hold 8, 8 and 4, and the last 4 go through dot_prefix one by one.
    bool same_length = nb == kBlock;
    for (std::size_t b = 0; b < nb; ++b) {
      rows[b] = samples[i + b].values.data();
      same_length = same_length && samples[i + b].values.size() == samples[i].values.size();
    }
    if (same_length) {
      // The shorter of the two lengths limits the sum, so neither array is read past its end. The
      // cached norms still cover the whole vectors.
      block_dots<kBlock>(rows, std::min(samples[i].values.size(), feature.size()),
                         feature.data(), dots);
    } else {
      for (std::size_t b = 0; b < nb; ++b) dots[b] = dot_prefix(samples[i + b].values, feature);
    }
    // Samples in order: the first of equal distances is kept.
    for (std::size_t b = 0; b < nb; ++b) {
      const float norm = samples[i + b].norm;
      // A norm that is near zero or NaN fails these tests and gives similarity 0, hence distance
      // 1, without a division.
      const float similarity =
          norm > 1e-6f && feature_norm > 1e-6f ? dots[b] / (norm * feature_norm) : 0.0f;
      float d = 1.0f - similarity;
      // Rounding can lift a similarity slightly above 1, which would make the distance negative.
      // The negated test also catches NaN, so a distance is never NaN.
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

// The handle points into galleries_, so it must not be used after retain() has dropped the track.
// One taken before the track's first sample stays null and keeps giving kNoSamples.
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
  // Each norm is worked out once and reused for every row. The buffer is kept per thread between
  // calls to spare allocations.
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

// True means that every sample is proven farther than limit; false means only that nothing was
// proven. With limit 0.2, a ceiling of 0.3 puts distances at about 0.7 or more and skips the scan,
// while a ceiling of 0.85 allows 0.15 and does not.
bool NearestNeighborDistanceMetric::beyond(const Gallery& g, float centre_dot,
                                           std::size_t feature_length, float feature_norm,
                                           float limit) const {
  if (!g.bound.usable() || feature_length != g.bound.dim() ||
      !boundable(feature_length, feature_norm))
    return false;
  if (!distance_exceeds(g.bound.ceiling(centre_dot, feature_norm), limit)) return false;
  skipped_scans_ += 1;
  return true;
}

float NearestNeighborDistanceMetric::distance_within(Target t, std::span<const float> feature,
                                                     float feature_norm, float limit) const {
  if (!t.gallery_) return kNoSamples;
  const Gallery& g = *t.gallery_;
  if (g.samples.empty()) return kNoSamples;
  // The ceiling is never below 0, so no distance is proven beyond a limit
  // of 1 or more (or NaN): there is nothing to bound.
  if (limit < 1.0f && g.bound.usable() && feature.size() == g.bound.dim() &&
      beyond(g, dot_prefix(g.bound.centre(), feature), feature.size(), feature_norm, limit))
    return kNoSamples;
  return nearest(g.samples, feature, feature_norm);
}

namespace {

// The frame's features prepared for the bound: the boundable ones of the
// length of the first boundable one, transposed into columns.
struct FeatureColumns {
  std::vector<float> norms;           // l2_norm of every feature
  std::vector<std::size_t> column;    // per feature: its column, or kNone
  std::vector<float> transposed;      // dim x cols, k-major, zero padded
  std::vector<float> dots;            // kRowGroup x cols
  std::size_t dim = 0;
  std::size_t cols = 0;               // a multiple of kColumnGroup
  static constexpr std::size_t kNone = ~std::size_t{0};

  // Features with boundable lengths 128, 128, 64 and 128 get columns 0, 1, kNone and 2, since the
  // first boundable one sets dim. Those without a column still have a norm, because they are
  // scanned in full.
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
    // Rounds up to whole groups: if kColumnGroup were 8, 3 features would give 8 columns and none
    // would give 0.
    cols = (n + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
    // The buffer is reused between calls, so it has to be zeroed: padding columns would otherwise
    // hold old values.
    transposed.assign(dim * cols, 0.0f);
    for (std::size_t j = 0; j < m; ++j) {
      if (column[j] == kNone) continue;
      const std::span<const float> f = features[j];
      for (std::size_t k = 0; k < dim; ++k) transposed[k * cols + column[j]] = f[k];
    }
    dots.resize(kRowGroup * cols);
  }
};

}  // namespace

void NearestNeighborDistanceMetric::distance_within(const EmbeddingList& features,
                                                    std::span<const std::uint64_t> targets,
                                                    float limit, CostMatrix& out) const {
  if (!(limit < 1.0f)) {  // nothing to bound, see the single-cell form
    distance(features, targets, out);
    return;
  }
  out.resize(targets.size(), features.size());
  thread_local FeatureColumns f;
  f.prepare(features);

  // Rows whose gallery the bound covers go through the bound in groups of
  // kRowGroup: one dot product with the centre per cell, and the full scan
  // only where the bound cannot rule the cell out.
  const Gallery* group[kRowGroup];
  // Grouped rows are filled later than the rows around them, so each keeps its index in the
  // output.
  std::size_t group_rows[kRowGroup];
  const float* centres[kRowGroup];
  std::size_t in_group = 0;
  auto flush = [&] {
    if (in_group == 0) return;
    // ceiling() holds only for float dot products summed in element order, so this call has to
    // keep to that order.
    row_column_dots({centres, in_group}, f.transposed.data(), f.dim, f.cols, f.dots.data());
    for (std::size_t r = 0; r < in_group; ++r) {
      const float* dots = f.dots.data() + r * f.cols;
      std::span<float> row = out.row(group_rows[r]);
      for (std::size_t j = 0; j < features.size(); ++j) {
        const std::size_t c = f.column[j];
        // The kNone test must come first, as dots has no entry for such a feature.
        row[j] = c != FeatureColumns::kNone &&
                         beyond(*group[r], dots[c], features[j].size(), f.norms[j], limit)
                     ? kNoSamples
                     : nearest(group[r]->samples, features[j], f.norms[j]);
      }
    }
    in_group = 0;
  };

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto it = galleries_.find(targets[i]);
    std::span<float> row = out.row(i);
    if (it == galleries_.end() || it->second.samples.empty()) {
      std::fill(row.begin(), row.end(), kNoSamples);
      continue;
    }
    const Gallery& g = it->second;
    // Without a usable column or centre, or with lengths that differ, the bound says nothing, so
    // the row is scanned at once.
    if (f.cols == 0 || !g.bound.usable() || g.bound.dim() != f.dim) {
      for (std::size_t j = 0; j < features.size(); ++j)
        row[j] = nearest(g.samples, features[j], f.norms[j]);
      continue;
    }
    group[in_group] = &g;
    group_rows[in_group] = i;
    centres[in_group] = g.bound.centre().data();
    if (++in_group == kRowGroup) flush();
  }
  // Handles the last, partly filled group; without it those rows would never be written.
  flush();
}

void NearestNeighborDistanceMetric::add_sample(std::uint64_t id,
                                               std::span<const float> embedding) {
  Gallery& g = galleries_[id];
  g.samples.push_back({std::vector<float>(embedding.begin(), embedding.end()), l2_norm(embedding)});
  g.bound.added(g.samples.back().values, g.samples.back().norm);
  while (g.samples.size() > budget_) {
    // The bound must see the sample before pop_front() destroys it, with the same values and norm
    // as when it was added, or its count of uncovered samples would drift.
    g.bound.dropped(g.samples.front().values, g.samples.front().norm);
    g.samples.pop_front();
  }
  // A new gallery has no centre, so its first samples count as uncovered and the first rebuild
  // comes with the fourth. Later, a full gallery of 100 covered samples is rebuilt after 51
  // additions (2 * 51 > 100), which spreads the cost of visiting every sample.
  if (g.bound.stale(g.samples.size())) g.bound.rebuild(g.samples);
}

// The ids may come in any order, as a sorted copy serves the binary search. An empty list drops
// every gallery.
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
  // Adding comes first, so a sample whose id is not in active is dropped again by retain().
  for (const auto& [id, embedding] : pairs) add_sample(id, embedding);
  retain(active);
}

std::size_t NearestNeighborDistanceMetric::sample_count(std::uint64_t id) const {
  const auto it = galleries_.find(id);
  return it == galleries_.end() ? 0 : it->second.samples.size();
}

}  // namespace kestrix
