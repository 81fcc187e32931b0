// One DeepSORT track: its Kalman state, its life cycle (tentative, confirmed,
// deleted) and the embeddings it gathered since they last went to the gallery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "trackers/common/records.h"
#include "utils/archive.h"
#include "utils/kalman.h"

namespace kestrix::deepsort {

struct Track {
  enum class State : std::uint8_t { Tentative, Confirmed, Deleted };

  std::optional<std::int64_t> det_index;  // detection that last updated or created it
  EmbeddingList pending_features;          // not yet handed to the gallery
  std::uint64_t track_id;
  std::int64_t class_id;
  std::uint64_t hits;               // detections absorbed, the first one included
  std::uint64_t age;                // frames since creation
  std::uint64_t time_since_update;  // frames since the last match
  Mean mean;
  Covariance covariance;
  std::uint64_t n_init;   // hits that confirm the track
  std::uint64_t max_age;  // misses a confirmed track survives
  float score;
  State state;

  // Saved state. Deleted tracks are dropped within their frame.
  template <class Ar>
  void fields(Ar& ar) {
    ar(det_index, pending_features, track_id, class_id, hits, age, time_since_update, mean,
       covariance, n_init, max_age, score, enum_field(state, State::Confirmed));
  }

  // A tentative track started by detection `det_index` of the frame.
  static Track start(const KalmanFilter& kf, std::uint64_t track_id, const RawDetection& det,
                     std::span<const float> embedding, std::size_t det_index,
                     std::uint64_t n_init, std::uint64_t max_age);

  // One frame ahead; the track is one frame older and one more frame unseen.
  void predict(const KalmanFilter& kf);
  // Absorbs detection `det_index`; confirms a tentative track with enough hits.
  void update(const KalmanFilter& kf, const RawDetection& det, std::span<const float> embedding,
              std::size_t det_index);
  // Not matched this frame: a tentative track dies at once, a confirmed one
  // once it has been unseen for more than max_age frames.
  void mark_missed();

  bool is_tentative() const { return state == State::Tentative; }
  bool is_confirmed() const { return state == State::Confirmed; }
  bool is_deleted() const { return state == State::Deleted; }

  // The box of the current Kalman state.
  Tlwh tlwh() const { return to_tlwh(mean); }
};

}  // namespace kestrix::deepsort
