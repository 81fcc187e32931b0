#include "trackers/bytetrack/track.h"

namespace kestrix::bytetrack {

void Track::detection(const RawDetection& d, std::int64_t index, Detection& out) {
  out.det_index = index;
  out.tlwh = d.tlwh;
  out.score = d.score;
  out.class_id = d.class_id;
}

void Track::update_matched(const Detection& det, std::uint64_t frame, const KalmanFilter& kf) {
  kf.update_in_place(mean, covariance, to_xyah(det.tlwh));
  det_index = det.det_index;
  tlwh = det.tlwh;
  score = det.score;
  last_frame = frame;
  status = TrackStatus::Tracked;
}

Track Track::start_track(const Detection& det, std::uint64_t id, std::uint64_t frame,
                           const KalmanFilter& kf) {
  const Gaussian g = kf.initiate(to_xyah(det.tlwh));
  Track t;
  t.track_id = id;
  t.det_index = det.det_index;
  t.tlwh = det.tlwh;
  t.class_id = det.class_id;
  t.score = det.score;
  t.mean = g.mean;
  t.covariance = g.covariance;
  t.last_frame = frame;
  t.status = TrackStatus::Tracked;
  return t;
}

}  // namespace kestrix::bytetrack
