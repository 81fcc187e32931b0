/*
 * Fills ByteTrack's detection records from raw detections and hands starting and continuing a
 * track to the shared templates in the header.
 */
#include "trackers/bytetrack/track.h"

namespace kestrix::bytetrack {

void Track::detection(const RawDetection& d, std::int64_t index, Detection& out) {
  // All four members are assigned, so `out` may hold anything beforehand.
  out.det_index = index;
  out.tlwh = d.tlwh;
  out.score = d.score;
  out.class_id = d.class_id;
}

void Track::update_matched(const Detection& det, std::uint64_t frame, const KalmanFilter& kf) {
  continue_with(*this, det, frame, kf);
}

Track Track::start_track(const Detection& det, std::uint64_t id, std::uint64_t frame,
                         const KalmanFilter& kf) {
  return start_from<Track>(det, id, frame, kf);
}

}  // namespace kestrix::bytetrack
