#include "trackers/deepsort/nn_matching.h"

#include <algorithm>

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
  const auto it = samples_.find(target);
  if (it == samples_.end()) return kNoSamples;
  return nearest(it->second, feature, l2_norm(feature));
}

NearestNeighborDistanceMetric::Target NearestNeighborDistanceMetric::target(
    std::uint64_t id) const {
  Target t;
  const auto it = samples_.find(id);
  if (it != samples_.end()) t.samples_ = &it->second;
  return t;
}

float NearestNeighborDistanceMetric::distance(Target t, std::span<const float> feature,
                                              float feature_norm) const {
  return t.samples_ ? nearest(*t.samples_, feature, feature_norm) : kNoSamples;
}

void NearestNeighborDistanceMetric::distance(const EmbeddingList& features,
                                             std::span<const std::uint64_t> targets,
                                             CostMatrix& out) const {
  out.resize(targets.size(), features.size());
  thread_local std::vector<float> norms;
  norms.resize(features.size());
  for (std::size_t j = 0; j < features.size(); ++j) norms[j] = l2_norm(features[j]);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto it = samples_.find(targets[i]);
    for (std::size_t j = 0; j < features.size(); ++j)
      out(i, j) = it == samples_.end() ? kNoSamples : nearest(it->second, features[j], norms[j]);
  }
}

void NearestNeighborDistanceMetric::add_sample(std::uint64_t id,
                                               std::span<const float> embedding) {
  std::deque<Sample>& list = samples_[id];
  list.push_back({std::vector<float>(embedding.begin(), embedding.end()), l2_norm(embedding)});
  while (list.size() > budget_) list.pop_front();
}

void NearestNeighborDistanceMetric::retain(std::span<const std::uint64_t> active) {
  thread_local std::vector<std::uint64_t> sorted;
  sorted.assign(active.begin(), active.end());
  std::sort(sorted.begin(), sorted.end());
  std::erase_if(samples_, [&](const auto& entry) {
    return !std::binary_search(sorted.begin(), sorted.end(), entry.first);
  });
}

void NearestNeighborDistanceMetric::add_samples(
    std::span<const std::pair<std::uint64_t, std::vector<float>>> pairs,
    std::span<const std::uint64_t> active) {
  for (const auto& [id, embedding] : pairs) add_sample(id, embedding);
  retain(active);
}

std::size_t NearestNeighborDistanceMetric::sample_count(std::uint64_t id) const {
  const auto it = samples_.find(id);
  return it == samples_.end() ? 0 : it->second.size();
}

}  // namespace kestrix
