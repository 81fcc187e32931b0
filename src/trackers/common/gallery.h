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
#include "trackers/common/gallery_bound.h"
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

  // Keep a bound on each gallery (see gallery_bound.h) from now on, so that
  // distance_within can skip scans; without it distance_within scans every
  // cell. Owners that ask for many distances beyond the limit turn it on:
  // keeping it costs a few passes over each new sample.
  void keep_bounds();

  // One row per target track id, one column per feature: the smallest cosine
  // distance between the feature and the track's samples. kNoSamples for a
  // track without samples; 1 for an empty feature.
  void distance(const EmbeddingList& features, std::span<const std::uint64_t> targets,
                CostMatrix& out) const;
  // The distance of one feature to the samples of one track.
  float distance(std::uint64_t target, std::span<const float> feature) const;

  // For callers that only ask whether a distance exceeds `limit`: each cell
  // is the distance of distance(), or kNoSamples where a bound proves the
  // distance greater than `limit` without scanning the track's samples
  // (only with keep_bounds()).
  // The same cells as distance() wherever limit is NaN or at least 1.
  void distance_within(const EmbeddingList& features, std::span<const std::uint64_t> targets,
                       float limit, CostMatrix& out) const;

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
  // One track's samples, oldest first, and what bounds them.
  struct Gallery {
    std::deque<Sample> samples;
    GalleryBound bound;  // derived from `samples`

    // Only the samples are saved: the bound is rebuilt from them on load.
    template <class Ar>
    void fields(Ar& ar) {
      ar(samples);
    }
  };

 public:
  // A track's samples, looked up once for many single distances.
  class Target {
    friend class NearestNeighborDistanceMetric;
    const Gallery* gallery_ = nullptr;  // null: the track has no entry
  };
  Target target(std::uint64_t id) const;
  // Cell (target, feature) of the matrix form, given the feature's l2 norm.
  float distance(Target t, std::span<const float> feature, float feature_norm) const;
  // Cell (target, feature) of distance_within.
  float distance_within(Target t, std::span<const float> feature, float feature_norm,
                        float limit) const;

  // Scans that distance_within skipped on a bound (for tests).
  std::uint64_t skipped_scans() const { return skipped_scans_; }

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
    ar(galleries_);
    for (const auto& [id, g] : galleries_)
      ar.check(g.samples.size() <= budget_, "gallery holds more samples than its budget");
    if constexpr (Ar::loading)
      if (bounded_) rebuild_bounds();
  }

  // Rebuilds the bound of every gallery from its samples; add_sample keeps
  // them true as it goes, this makes them as tight as they get.
  void rebuild_bounds();

 private:
  float nearest(const std::deque<Sample>& samples, std::span<const float> feature,
                float feature_norm) const;
  // Whether the bound proves every sample of `g` farther than `limit` from
  // the feature.
  bool beyond(const Gallery& g, std::span<const float> feature, float feature_norm,
              float limit) const;

  std::uint64_t budget_;
  float matching_threshold_;
  std::unordered_map<std::uint64_t, Gallery> galleries_;
  bool bounded_ = false;
  mutable std::uint64_t skipped_scans_ = 0;
};

}  // namespace kestrix
