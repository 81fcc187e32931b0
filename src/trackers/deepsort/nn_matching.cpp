#include "trackers/deepsort/nn_matching.h"

#include <algorithm>

#include "utils/features.h"

namespace kestrix {

float NearestNeighborDistanceMetric::nearest(const std::deque<Sample>& samples,
                                             std::span<const float> feature,
                                             float feature_norm) const {
  if (samples.empty()) return kNoSamples;
  if (feature.empty()) return 1.0f;
  float best = kNoSamples;
  for (const Sample& s : samples) {
    float d = 1.0f - cosine_similarity(s.values, s.norm, feature, feature_norm);
    if (!(d >= 0.0f)) d = 0.0f;  // below zero or NaN
    if (d < best) best = d;
  }
  return best;
}

float NearestNeighborDistanceMetric::distance(std::uint64_t target,
                                              std::span<const float> feature) const {
  const auto it = samples_.find(target);
  if (it == samples_.end()) return kNoSamples;
  return nearest(it->second, feature, l2_norm(feature));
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
