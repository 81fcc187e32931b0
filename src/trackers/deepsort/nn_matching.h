// A per-track gallery of past embeddings and the cosine nearest-neighbour
// distance of new embeddings to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "trackers/common/records.h"
#include "utils/archive.h"
#include "utils/features.h"
#include "utils/geometry.h"

namespace kestrix {

// Stands for "no appearance evidence": the largest finite float, which never
// passes a matching threshold.
inline constexpr float kNoSamples = 3.4028235e38f;

class NearestNeighborDistanceMetric {
 public:
  NearestNeighborDistanceMetric(std::uint64_t budget, float matching_threshold)
      : budget_(budget), matching_threshold_(matching_threshold) {}

  float matching_threshold() const { return matching_threshold_; }

  // One row per target track id, one column per feature: the smallest cosine
  // distance between the feature and the track's samples. kNoSamples for a
  // track without samples; 1 for an empty feature.
  void distance(const EmbeddingList& features, std::span<const std::uint64_t> targets,
                CostMatrix& out) const;
  // The distance of one feature to the samples of one track.
  float distance(std::uint64_t target, std::span<const float> feature) const;

 private:
  struct Sample {
    std::vector<float> values;
    float norm;  // cached l2 norm of values

    // The norm is not saved: it is worked out again on load.
    template <class Ar>
    void fields(Ar& ar) {
      ar(values);
      if constexpr (Ar::loading) norm = l2_norm(values);
    }
  };

 public:
  // A track's samples, looked up once for many single distances.
  class Target {
    friend class NearestNeighborDistanceMetric;
    const std::deque<Sample>* samples_ = nullptr;  // null: the track has no entry
  };
  Target target(std::uint64_t id) const;
  // Cell (target, feature) of the matrix form, given the feature's l2 norm.
  float distance(Target t, std::span<const float> feature, float feature_norm) const;

  // Appends a sample to the track's list, keeping the newest `budget`.
  void add_sample(std::uint64_t id, std::span<const float> embedding);
  // Drops every track whose id is not in `active`.
  void retain(std::span<const std::uint64_t> active);

  // add_sample for each pair in order, then retain(active).
  void add_samples(std::span<const std::pair<std::uint64_t, std::vector<float>>> pairs,
                   std::span<const std::uint64_t> active);

  std::size_t sample_count(std::uint64_t id) const;

  // Saved state besides the budget and the threshold: every track's samples.
  template <class Ar>
  void fields(Ar& ar) {
    ar(samples_);
    for (const auto& [id, list] : samples_)
      ar.check(list.size() <= budget_, "gallery holds more samples than its budget");
  }

 private:
  float nearest(const std::deque<Sample>& samples, std::span<const float> feature,
                float feature_norm) const;

  std::uint64_t budget_;
  float matching_threshold_;
  std::unordered_map<std::uint64_t, std::deque<Sample>> samples_;
};

}  // namespace kestrix
