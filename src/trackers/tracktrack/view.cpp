/*
 * Copies the track list into the caller's table in list order, changing no track; both ages are
 * counted against the current frame.
 */
#include "trackers/tracktrack/tracker.h"

namespace kestrix::tracktrack {
namespace {

TrackPhase phase_of(TrackState s) {
  if (s == TrackState::Tracked) return TrackPhase::Confirmed;
  if (s == TrackState::Lost) return TrackPhase::Lost;
  return TrackPhase::Tentative;  // New: a track is Removed within its frame
}

}  // namespace

void Tracker::view(TrackTable& out) const {
  out.start(tracks_.size());
  for (const Track& t : tracks_) {
    // A track matched or started in the latest frame has last_frame equal to frame_count_, and its
    // box is the detection's own.
    out.add({.track_id = t.track_id,
             .phase = phase_of(t.state),
             .box = t.box,
             .mean = t.kalman.mean,
             .score = t.score,
             .class_id = t.class_id,
             .hits = t.hits,
             .age = frames_since(t.start_frame, frame_count_),
             .frames_since_update = frames_since(t.last_frame, frame_count_),
             .det_index = t.det_index});
  }
}

}  // namespace kestrix::tracktrack
