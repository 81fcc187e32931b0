// Deep OC-SORT: the OC-SORT frame step with the camera's motion applied to
// every track and its observations, and the cosine distance to a gallery of
// each track's past embeddings blended into the first association cost
// (AppearancePass).
#pragma once

#include <cstdint>
#include <vector>

#include "trackers/common/gallery.h"
#include "trackers/common/records.h"
#include "trackers/deepocsort/appearance_pass.h"
#include "trackers/ocsort/tracker.h"

namespace kestrix::deepocsort {

struct Params {
  ocsort::Params motion;
  float appearance_weight = 0.5f;    // clamped to [0, 1]
  float max_cosine_distance = 0.2f;  // farthest appearance still blended in
  std::uint64_t nn_budget = 100;     // gallery samples kept per track
};

class Tracker {
 public:
  explicit Tracker(const Params& params);

  // One frame. Embeddings are either absent or one per detection
  // (InvalidInput otherwise, before anything changes).
  void update(const Frame& frame, std::vector<TrackRow>& rows);

  const ocsort::Tracker& core() const { return core_; }
  std::uint64_t next_id() const { return core_.next_id(); }
  const NearestNeighborDistanceMetric& gallery() const { return gallery_; }
  // First passes that costed overlapping pairs and pairs of close appearance
  // only (for tests).
  std::uint64_t close_appearance_first_passes() const { return pass_.close_appearance_passes(); }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(core_, gallery_);
  }

 private:
  // Adds the embeddings the tracks absorbed this frame to the gallery and
  // forgets the samples of tracks that are gone.
  void update_gallery(const EmbeddingList& embeddings);

  ocsort::Tracker core_;
  NearestNeighborDistanceMetric gallery_;
  AppearancePass pass_;
  std::vector<std::uint64_t> active_ids_;  // per-frame buffer
};

}  // namespace kestrix::deepocsort
