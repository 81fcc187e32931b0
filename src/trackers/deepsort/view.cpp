/*
 * Copies the tracker's list into a table, one row per track in list order, leaving the tracks
 * unchanged.
 */
#include "trackers/deepsort/tracker.h"

namespace kestrix::deepsort {

void Tracker::view(TrackTable& out) const {
  // The count includes unconfirmed tracks, since the loop filters nothing.
  out.start(tracks_.size());
  for (const Track& t : tracks_) {
    // Designated initializers must follow the entry's member declaration order.
    out.add({.track_id = t.track_id,
             .phase = confirmed_phase(t.is_confirmed(), t.time_since_update),
             .box = t.tlwh(),
             .mean = t.mean,
             .score = t.score,
             .class_id = t.class_id,
             .hits = t.hits,
             .age = frames_since(1, t.age),
             .frames_since_update = t.time_since_update,
             .det_index = t.det_index});
  }
}

}  // namespace kestrix::deepsort
