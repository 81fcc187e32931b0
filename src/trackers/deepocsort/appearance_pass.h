// Deep OC-SORT's first association pass: OC-SORT's motion cost with the
// cosine distance to each track's gallery blended in, in proportion to the
// detection's score, where that distance is close enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trackers/common/gallery.h"
#include "trackers/common/records.h"
#include "trackers/ocsort/tracker.h"
#include "utils/assignment.h"

namespace kestrix::deepocsort {

class AppearancePass final : public ocsort::FirstPassExtension {
 public:
  AppearancePass(float appearance_weight, float max_cosine_distance)
      : appearance_weight_(appearance_weight), max_cosine_distance_(max_cosine_distance) {}

  // The frame's embeddings (one per detection) and the gallery they meet;
  // both must outlive the frame's first pass.
  void set_frame(const EmbeddingList& embeddings, const NearestNeighborDistanceMetric& gallery) {
    embeddings_ = &embeddings;
    gallery_ = &gallery;
  }

  void first_pass(ocsort::FirstPass& pass, MatchResult& out) override;

  // First passes that costed overlapping pairs and pairs of close appearance
  // only (for tests).
  std::uint64_t close_appearance_passes() const { return close_appearance_passes_; }

 private:
  // The cost of a pair of motion cost m, appearance distance `dist` and
  // detection score `score`.
  float blend(float m, float dist, float score) const;
  // True when no pair without overlap with a detection of this score can
  // cost max_cost or less.
  bool beyond_reach_apart(const ocsort::FirstPass& pass, float score) const;
  // Only overlapping pairs, their gallery distances scanned one by one.
  void overlapping(ocsort::FirstPass& pass, MatchResult& out);
  // Whether only overlapping pairs and pairs of close appearance can be
  // accepted, for close_appearance; builds the pass's overlap index.
  bool only_close_appearance_can_blend(ocsort::FirstPass& pass);
  void close_appearance(ocsort::FirstPass& pass, MatchResult& out);
  // Every pair.
  void dense(ocsort::FirstPass& pass, MatchResult& out);
  // The tracks' gallery distances into appearance_: every scan, or only
  // those a bound does not put beyond max_cosine_distance.
  void gallery_distances(const ocsort::FirstPass& pass, bool every_scan);

  float appearance_weight_;    // in [0, 1] or NaN
  float max_cosine_distance_;  // appearance farther than this is ignored
  const EmbeddingList* embeddings_ = nullptr;
  const NearestNeighborDistanceMetric* gallery_ = nullptr;
  std::uint64_t close_appearance_passes_ = 0;
  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<float> feature_norms_;
  std::vector<std::uint64_t> track_ids_;
  std::vector<std::size_t> costed_;  // per detection: 1 + the last row that costed it
  CostMatrix appearance_;
};

}  // namespace kestrix::deepocsort
