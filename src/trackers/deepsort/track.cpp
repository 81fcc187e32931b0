/*
 * Carries one track through its life cycle, from Tentative to Confirmed or Deleted. predict() has
 * to run each frame before update() or mark_missed(): it raises time_since_update, which update()
 * resets to 0 and mark_missed() compares with max_age.
 */
#include "trackers/deepsort/track.h"

namespace kestrix::deepsort {
namespace {

void append(EmbeddingList& list, std::span<const float> embedding) {
  for (const float v : embedding) list.push_value(v);
  list.end_embedding();
}

}  // namespace

// The first detection counts as a hit, but only update() confirms, so even with n_init 1 a track
// needs a second detection.
Track Track::start(const KalmanFilter& kf, std::uint64_t track_id, const RawDetection& det,
                   std::span<const float> embedding, std::size_t det_index,
                   std::uint64_t n_init, std::uint64_t max_age) {
  const Gaussian g = kf.initiate(to_xyah(det.tlwh));
  Track t{static_cast<std::int64_t>(det_index),
          EmbeddingList{},
          track_id,
          det.class_id,
          1,
          1,
          0,
          g.mean,
          g.covariance,
          n_init,
          max_age,
          det.score,
          State::Tentative};
  append(t.pending_features, embedding);
  return t;
}

void Track::predict(const KalmanFilter& kf) {
  kf.predict_in_place(mean, covariance);
  age += 1;
  time_since_update += 1;
}

void Track::update(const KalmanFilter& kf, const RawDetection& det,
                   std::span<const float> embedding, std::size_t index) {
  kf.update_in_place(mean, covariance, to_xyah(det.tlwh));
  time_since_update = 0;
  hits += 1;
  score = det.score;
  class_id = det.class_id;
  append(pending_features, embedding);
  det_index = static_cast<std::int64_t>(index);
  // With n_init 3, the third detection confirms the track, the one that started it included.
  if (state == State::Tentative && hits >= n_init) state = State::Confirmed;
}

// With max_age 30, a confirmed track outlives 30 misses in a row and is deleted at the 31st.
void Track::mark_missed() {
  if (state == State::Tentative) {
    state = State::Deleted;
  } else if (state == State::Confirmed && time_since_update > max_age) {
    state = State::Deleted;
  }
}

}  // namespace kestrix::deepsort
