/*
 * Keeps recent embeddings per track and answers how close a new feature comes to them by cosine
 * distance. The plain distance calls scan the stored samples through nearest, while the
 * distance_within calls first compare the feature with the cone centres of the track's bound and
 * scan only what the cones cannot rule out. add_sample updates samples and bound together, because
 * a bound that lags behind its samples could rule out a cell that is really close. kNoSamples
 * serves both for a track without samples and for a cell proved beyond the limit.
 */
#include "trackers/common/gallery.h"

#include <algorithm>
#include <limits>

#include "trackers/common/gallery_scan.h"
#include "utils/dot_products.h"
#include "utils/features.h"

namespace kestrix {

float NearestNeighborDistanceMetric::nearest(const std::deque<Sample>& samples,
                                             std::span<const float> feature,
                                             float feature_norm) const {
  if (samples.empty()) return kNoSamples;
  if (feature.empty()) return 1.0f;
  // Samples in chunks: the kernel takes a chunk of one length at once, a
  // chunk of mixed lengths goes one sample at a time.
  constexpr std::size_t kChunk = 64;
  float best = kNoSamples;
  for (std::size_t i = 0; i < samples.size(); i += kChunk) {
    const std::size_t nb = std::min(kChunk, samples.size() - i);
    float dots[kChunk];
    const float* rows[kChunk];
    bool same_length = true;
    for (std::size_t b = 0; b < nb; ++b) {
      rows[b] = samples[i + b].values.data();
      // Each chunk is judged by its own first sample, so one odd length slows down only its own
      // chunk: 130 samples make chunks of 64, 64 and 2.
      same_length = same_length && samples[i + b].values.size() == samples[i].values.size();
    }
    if (same_length) {
      // Only the common prefix is multiplied when sample and feature differ in length, while the
      // norms used below still cover both whole vectors.
      dot_column({rows, nb}, feature.data(), std::min(samples[i].values.size(), feature.size()),
                 dots);
    } else {
      for (std::size_t b = 0; b < nb; ++b) dots[b] = dot_prefix(samples[i + b].values, feature);
    }
    // Samples in order: the first of equal distances is kept.
    for (std::size_t b = 0; b < nb; ++b) {
      const float d = cosine_distance(dots[b], samples[i + b].norm, feature_norm);
      // A NaN distance fails this test and is passed over; if no sample gives a usable distance,
      // the result stays kNoSamples.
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
  // The map does not move its elements when it grows, so this pointer stays good while other
  // tracks are added, but it dangles once retain erases the track.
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
    // One lookup serves the whole row.
    const auto it = galleries_.find(targets[i]);
    for (std::size_t j = 0; j < features.size(); ++j)
      out(i, j) = it == galleries_.end() ? kNoSamples
                                         : nearest(it->second.samples, features[j], norms[j]);
  }
}

bool NearestNeighborDistanceMetric::beyond(const Gallery& g, std::span<const float> feature,
                                           float feature_norm, float limit) const {
  const GalleryBound& bound = g.bound;
  // The negated test also turns away a NaN limit. The length must equal the bound's dimension
  // because the cone centres have that many elements.
  if (!(limit < 1.0f) || !bound.usable() || feature.size() != bound.dim() ||
      !boundable(feature.size(), feature_norm))
    return false;
  for (const GalleryBound::Cone& cone : bound.cones()) {
    const double dot = dot_prefix(cone.centre, feature);
    // A single cone that might hold a close sample forces the scan. With a ratio of 0.4 and a
    // feature norm of 2, a dot of 0.7 passes but 0.9 does not, being above 0.8. A NaN dot or a
    // ratio of minus infinity also fails, which errs towards scanning.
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
  // The exact distance is returned even when it exceeds the limit, since failing to prove that
  // beforehand only costs a scan.
  return nearest(g.samples, feature, feature_norm);
}

namespace {

// Below this many cells of a row, the kernel's group of kDotColumns columns
// would mostly compute padding.
constexpr std::size_t kFewCells = 3;

// Cones of several tracks whose dot products with every column are
// computed together.
struct ConeBatch {
  // Counts cones, not tracks. A gallery has at most GalleryBound::kMaxCones of them, so one
  // track's cones always fit an empty batch.
  static constexpr std::size_t kRows = 32;
  std::vector<const float*> centres;
  std::vector<double> ratios;
  // Tracks with 2 and then 3 cones give 0, 2, 5, so track t owns the cones from first[t] up to but
  // excluding first[t + 1].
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
  out.resize(targets.size(), features.size());
  thread_local FeatureColumns f;
  thread_local ConeBatch batch;
  thread_local GalleryScan scan;
  thread_local std::vector<std::size_t> cells;
  thread_local std::vector<std::uint8_t> in_bounds;  // per feature: a column the bound covers
  f.prepare(features);
  batch.clear();
  in_bounds.resize(features.size());
  for (std::size_t j = 0; j < features.size(); ++j)
    in_bounds[j] = f.column[j] != FeatureColumns::kNone && boundable(features[j].size(), f.norms[j]);

  // One track's row: kNoSamples where `ruled_out(j)`, the columns scanned
  // together on the kernel, any other feature (another length, empty) on
  // its own.
  const auto scan_row = [&](const Gallery& g, std::span<float> row, const auto& ruled_out) {
    cells.clear();
    for (std::size_t j = 0; j < features.size(); ++j) {
      if (ruled_out(j)) {
        row[j] = kNoSamples;
        skipped_scans_ += 1;
      } else if (f.column[j] != FeatureColumns::kNone) {
        cells.push_back(j);
      } else {
        row[j] = nearest(g.samples, features[j], f.norms[j]);
      }
    }
    // A cell or two: scanned one at a time, which computes no padding columns.
    // Samples of other lengths: the same.
    if (cells.size() < kFewCells || !scan.nearest_of(g.samples, f, cells, row))
      for (const std::size_t j : cells) row[j] = nearest(g.samples, features[j], f.norms[j]);
  };

  // The tracks of the batch: one dot product with each cone centre per
  // cell, and the scan only where some cone cannot rule the cell out.
  auto flush = [&] {
    const std::size_t n = batch.centres.size();
    if (n == 0) return;
    batch.dots.resize(n * f.cols);
    dot_products(batch.centres, f.transposed.data(), f.dim, f.cols, batch.dots.data());
    for (std::size_t t = 0; t < batch.rows.size(); ++t) {
      scan_row(*batch.galleries[t].gallery_, out.row(batch.rows[t]), [&](std::size_t j) {
        const std::size_t c = f.column[j];
        // A feature without a column starts out false, so the loop never uses its kNone column as
        // an index.
        bool beyond = in_bounds[j] != 0;
        for (std::size_t k = batch.first[t]; beyond && k < batch.first[t + 1]; ++k)
          beyond = static_cast<double>(batch.dots[k * f.cols + c]) <= batch.ratios[k] * f.norms[j];
        return beyond;
      });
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
    // The bound never proves a distance beyond a limit of 1 or more (or NaN).
    bool bounded = limit < 1.0f && f.cols > 0 && g.bound.usable() && g.bound.dim() == f.dim;
    // The flush comes before any cone of this track is pushed, so its cones stay in one batch:
    // with 30 held and 4 arriving, the 30 are worked off first.
    if (bounded && batch.centres.size() + cones.size() > ConeBatch::kRows) flush();
    // Taken after the possible flush, which empties the batch; this is the size to return to if
    // the track turns out not to be boundable.
    const std::size_t mark = batch.centres.size();
    for (std::size_t k = 0; bounded && k < cones.size(); ++k) {
      const double ratio = g.bound.cached_prune_ratio(cones[k], limit);
      // Minus infinity means this cone can rule out nothing at this limit, so the whole track is
      // scanned and its other cones need no ratio.
      bounded = ratio > -std::numeric_limits<double>::infinity();
      batch.centres.push_back(cones[k].centre.data());
      batch.ratios.push_back(ratio);
    }
    if (!bounded) {
      // Takes back the cones pushed for this track. first, rows and galleries have not been
      // touched yet, so the batch stays consistent.
      batch.centres.resize(mark);
      batch.ratios.resize(mark);
      scan_row(g, row, [](std::size_t) { return false; });
      continue;
    }
    // Pushed only once every cone of the track has a finite ratio; it closes this track's range
    // and opens the next one's.
    batch.first.push_back(batch.centres.size());
    batch.rows.push_back(i);
    Target t;
    t.gallery_ = &g;
    batch.galleries.push_back(t);
  }
  // Rows of tracks still in the batch are unwritten until this last call.
  flush();
}

void NearestNeighborDistanceMetric::add_sample(std::uint64_t id,
                                               std::span<const float> embedding) {
  // Creates an empty gallery for an id seen for the first time.
  Gallery& g = galleries_[id];
  g.samples.push_back({std::vector<float>(embedding.begin(), embedding.end()), l2_norm(embedding)});
  if (bounded_) g.bound.added(g.samples.back().values, g.samples.back().norm);
  while (g.samples.size() > budget_) {
    // The bound must hear of the sample before pop_front destroys its values.
    if (bounded_) g.bound.dropped(g.samples.front().values, g.samples.front().norm);
    g.samples.pop_front();
  }
  // Checked after trimming, so the count is the final one. A track's first sample finds no cones
  // and counts as uncovered, 1 of 1, which triggers a rebuild at once; with 100 samples held, 50
  // additions since the last rebuild do.
  if (bounded_ && g.bound.stale(g.samples.size())) g.bound.rebuild(g.samples);
}

void NearestNeighborDistanceMetric::keep_bounds() {
  bounded_ = true;
  // Samples stored before the bound was switched on were never reported to it, so their galleries
  // are grouped here.
  rebuild_bounds();
}

void NearestNeighborDistanceMetric::retain(std::span<const std::uint64_t> active) {
  thread_local std::vector<std::uint64_t> sorted;
  // Sorting a copy leaves the caller's list in its order and allows a binary search per track. An
  // empty list drops every track.
  sorted.assign(active.begin(), active.end());
  std::sort(sorted.begin(), sorted.end());
  std::erase_if(galleries_, [&](const auto& entry) {
    return !std::binary_search(sorted.begin(), sorted.end(), entry.first);
  });
}

void NearestNeighborDistanceMetric::add_samples(
    std::span<const std::pair<std::uint64_t, std::vector<float>>> pairs,
    std::span<const std::uint64_t> active) {
  // Samples go in before the pruning, so a pair whose id is not in `active` is stored and then
  // dropped with its track.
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
