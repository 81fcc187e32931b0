#include "trackers/deepocsort/tracker.h"

#include "utils/errors.h"

namespace kestrix::deepocsort {

Tracker::Tracker(const Params& params)
    : core_(params.motion),
      gallery_(params.nn_budget, params.max_cosine_distance),
      appearance_weight_(ocsort::clamp_unit(params.appearance_weight)),
      max_cosine_distance_(params.max_cosine_distance) {
  // Most track-detection pairs are far apart in appearance: a bound on each
  // gallery spares their scans.
  gallery_.keep_bounds();
}

void Tracker::update(const Frame& frame, std::vector<TrackRow>& rows) {
  // 1. Refuse embeddings that do not pair up with the detections.
  if (!frame.embeddings.empty() && frame.embeddings.size() != frame.detections.size())
    throw InvalidInput("Number of detections and embeddings must match");

  // 2. The OC-SORT frame, following the camera and, with embeddings,
  //    weighing appearance against the gallery.
  ocsort::Extras extras{.camera_motion = frame.camera_motion, .appearance = std::nullopt};
  if (!frame.embeddings.empty())
    extras.appearance.emplace(ocsort::AppearanceCue{frame.embeddings, gallery_, appearance_weight_,
                                            max_cosine_distance_});
  core_.step(frame.detections, extras, rows);

  // 3. This frame's embeddings join the gallery for the next frames.
  update_gallery();
}

void Tracker::update_gallery() {
  std::vector<ocsort::Track>& tracks = core_.tracks();
  if (tracks.empty()) return;  // no track left: the gallery keeps its samples
  active_ids_.clear();
  for (ocsort::Track& t : tracks) {
    for (std::size_t k = 0; k < t.features.size(); ++k) gallery_.add_sample(t.track_id, t.features[k]);
    t.features.clear();
    active_ids_.push_back(t.track_id);
  }
  gallery_.retain(active_ids_);
}

}  // namespace kestrix::deepocsort
