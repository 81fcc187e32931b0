#include "trackers/ocsort/track.h"

#include <cmath>

#include "utils/errors.h"
#include "utils/ieee.h"

namespace kestrix::ocsort {

void ObservationHistory::append(const Observation& obs, std::uint64_t delta_t) {
  // "More than delta_t + 1 entries" without forming delta_t + 1, which would
  // wrap for the largest delta_t.
  if (buffer_.size() <= delta_t) {
    buffer_.push_back(obs);  // not full yet: no entry was ever dropped, head is 0
    return;
  }
  // Full: the new entry takes the oldest one's slot.
  buffer_[head_] = obs;
  head_ = head_ + 1 == buffer_.size() ? 0 : head_ + 1;
}

void append_embedding(EmbeddingList& list, std::span<const float> embedding) {
  for (const float v : embedding) list.push_value(v);
  list.end_embedding();
}

Track Track::create(const Tlwh& tlwh, std::int64_t class_id, std::uint64_t track_id,
                          std::uint64_t frame, std::optional<std::span<const float>> embedding,
                          float score, float std_weight_position, float std_weight_velocity) {
  Track t;
  const Xyah z = to_xyah(tlwh);
  t.observations.append({z, frame}, 0);  // the first entry of an empty history
  if (embedding) append_embedding(t.features, *embedding);
  t.tlwh = tlwh;
  t.class_id = class_id;
  t.track_id = track_id;
  t.score = score;
  t.hits = 1;
  t.hit_streak = 1;
  t.time_since_update = 0;
  t.age = 1;
  t.state = Tentative;
  t.kalman.mean = {z[0], z[1], z[2], z[3], 0.0f, 0.0f, 0.0f, 0.0f};
  t.kalman.covariance = initial_covariance(tlwh[3], std_weight_position, std_weight_velocity);
  return t;
}

const Observation& Track::last_observation() const {
  ensure(!observations.empty(), "observations is non-empty by invariant");
  return observations.back();
}

void Track::our_re_update(const Xyah& z, std::uint64_t frame, const KalmanFilter& kf) {
  const Observation& last = last_observation();
  const auto gap = static_cast<std::int64_t>(frame - last.frame);
  if (gap < 2) return;

  // Forget the drift of the unmatched frames: restart from the last real
  // observation.
  const Xyah& l = last.z;
  Mean mean{l[0], l[1], l[2], l[3], 0.0f, 0.0f, 0.0f, 0.0f};
  Covariance covariance =
      initial_covariance(l[3], kf.std_weight_position, kf.std_weight_velocity);

  // Both ends of the virtual path as boxes.
  const float w1 = l[2] * l[3], h1 = l[3];
  const float x1 = l[0] - w1 * 0.5f, y1 = l[1] - h1 * 0.5f;
  const float w2 = z[2] * z[3], h2 = z[3];
  const float x2 = z[0] - w2 * 0.5f, y2 = z[1] - h2 * 0.5f;

  // One predict-update pair per frame of the gap, along the straight path.
  const auto steps = static_cast<float>(gap);
  for (std::int64_t i = 1; i <= gap; ++i) {
    const float t = static_cast<float>(i) / steps;
    const float w = w1 + (w2 - w1) * t;
    const float h = h1 + (h2 - h1) * t;
    const float x = x1 + (x2 - x1) * t;
    const float y = y1 + (y2 - y1) * t;
    const Xyah virtual_z{x + w * 0.5f, y + h * 0.5f, w / max_num(h, 1e-6f), h};
    const Gaussian predicted = kf.predict(mean, covariance);
    const Gaussian corrected = kf.update(predicted.mean, predicted.covariance, virtual_z);
    mean = corrected.mean;
    covariance = corrected.covariance;
  }
  kalman.mean = mean;
  kalman.covariance = covariance;
  tlwh = to_tlwh(mean);
}

void Track::predict(const KalmanFilter& kf) {
  if (time_since_update > 0) hit_streak = 0;
  kf.predict_in_place(kalman.mean, kalman.covariance);
  time_since_update += 1;
  age += 1;
  tlwh = to_tlwh(kalman.mean);
}

void Track::apply_camera_motion(const CameraMotion& m) {
  tlwh = kalman.apply_camera_motion(m);
  const float a = m[0], b = m[1], tx = m[2], c = m[3], d = m[4], ty = m[5];
  const float s = std::sqrt(std::fabs(a * d - b * c));
  for (std::size_t i = 0; i < observations.size(); ++i) {
    Xyah& z = observations[i].z;
    const float cx = z[0], cy = z[1];
    z[0] = tx + (a * cx + b * cy);
    z[1] = ty + (c * cx + d * cy);
    z[3] = z[3] * s;
  }
}

void Track::match(const RawDetection& det, std::size_t det_index_in_frame,
                     std::uint64_t frame, std::uint64_t delta_t, const KalmanFilter& kf) {
  const Xyah z = to_xyah(det.tlwh);
  // Found again after missed frames: replace the drifted state first.
  if (time_since_update != 0) our_re_update(z, frame, kf);
  kf.update_in_place(kalman.mean, kalman.covariance, z);
  observations.append({z, frame}, delta_t);
  time_since_update = 0;
  tlwh = det.tlwh;
  class_id = det.class_id;
  score = det.score;
  det_index = static_cast<std::int64_t>(det_index_in_frame);
  hits += 1;
  hit_streak += 1;
}

}  // namespace kestrix::ocsort
