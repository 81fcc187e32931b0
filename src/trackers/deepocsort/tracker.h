// Deep OC-SORT: the OC-SORT frame step with the camera's motion applied to
// every track and its observations, and the cosine distance to a gallery of
// each track's past embeddings blended into the first association cost.
#pragma once

#include <cstdint>
#include <vector>

#include "trackers/common/records.h"
#include "trackers/common/gallery.h"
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
  // Every track, as OC-SORT holds them.
  void view(TrackTable& out) const { core_.view(out); }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(core_, gallery_);
  }

 private:
  // Moves the embeddings the tracks absorbed this frame into the gallery
  // and forgets the samples of tracks that are gone.
  void update_gallery();

  ocsort::Tracker core_;
  NearestNeighborDistanceMetric gallery_;
  float appearance_weight_;
  float max_cosine_distance_;
  std::vector<std::uint64_t> active_ids_;  // per-frame buffer
};

}  // namespace kestrix::deepocsort
