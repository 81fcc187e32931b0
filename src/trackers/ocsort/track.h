// The observation-centric track: a Kalman state plus a short history of the
// real measurements the track absorbed, which drives the direction bonus,
// the second association pass on the newest observation and the re-update
// along a virtual straight path after missed frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trackers/common/kalman_track.h"
#include "trackers/common/records.h"
#include "utils/archive.h"
#include "utils/kalman.h"

namespace kestrix::ocsort {

// A measurement (cx, cy, w / h, h) and the tracker frame that produced it.
struct Observation {
  Xyah z;
  std::uint64_t frame;

  template <class Ar>
  void fields(Ar& ar) {
    ar(z, frame);
  }
};

// The newest observations, oldest first, at most `delta_t` + 1 of them. A
// ring over one buffer: once full, an append overwrites the oldest entry, so
// nothing shifts and nothing allocates. Every append of a track's life must
// pass the same `delta_t`.
class ObservationHistory {
 public:
  std::size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }
  // Entry i, 0 = oldest.
  const Observation& operator[](std::size_t i) const { return buffer_[slot(i)]; }
  Observation& operator[](std::size_t i) { return buffer_[slot(i)]; }
  const Observation& back() const { return (*this)[size() - 1]; }

  // Appends `obs`; when more than delta_t + 1 entries are held, the oldest
  // one goes.
  void append(const Observation& obs, std::uint64_t delta_t);

  // Saved state: the ring as it lies. Whether its size fits `delta_t` is
  // for the owner to check (holds_at_most).
  template <class Ar>
  void fields(Ar& ar) {
    ar(buffer_, head_);
    ar.check(head_ == 0 || head_ < buffer_.size(), "observation ring head out of range");
  }
  // True when the ring could have come from appends with `delta_t`: at most
  // delta_t + 1 entries, and a head other than 0 only once it is full.
  bool fits(std::uint64_t delta_t) const {
    return buffer_.size() - 1 <= delta_t && (head_ == 0 || buffer_.size() - 1 == delta_t);
  }

 private:
  std::size_t slot(std::size_t i) const {
    const std::size_t s = head_ + i;
    return s < buffer_.size() ? s : s - buffer_.size();
  }

  std::vector<Observation> buffer_;
  std::size_t head_ = 0;  // slot of the oldest entry
};

struct Track {
  enum State : std::uint8_t { Tentative = 0, Confirmed = 1, Deleted = 2 };

  std::optional<std::int64_t> det_index;
  ObservationHistory observations;
  // Embeddings absorbed since the owner last moved them into its gallery.
  EmbeddingList features;
  Tlwh tlwh{};
  std::int64_t class_id = 0;
  std::uint64_t track_id = 0;
  std::uint64_t hits = 0;
  std::uint64_t hit_streak = 0;
  std::uint64_t time_since_update = 0;
  std::uint64_t age = 0;
  KalmanTrack kalman;
  float score = 0.0f;
  State state = Tentative;

  // Saved state. Deleted tracks are dropped within their frame, so a saved
  // one is never deleted; the history is never empty.
  template <class Ar>
  void fields(Ar& ar) {
    ar(det_index, observations, features, tlwh, class_id, track_id, hits, hit_streak,
       time_since_update, age, kalman, score, enum_field(state, Confirmed));
    ar.check(!observations.empty(), "track without observations");
  }

  // A tentative track started by the box of one detection; the covariance is
  // the initial one for the box height with the given noise weights.
  static Track create(const Tlwh& tlwh, std::int64_t class_id, std::uint64_t track_id,
                         std::uint64_t frame, std::optional<std::span<const float>> embedding,
                         float score, float std_weight_position, float std_weight_velocity);

  // The newest observation; InternalFailure if the history is empty.
  const Observation& last_observation() const;

  // After missed frames, restarts the filter from the newest observation and
  // walks it to `z` along a straight virtual path, one predict-update pair
  // per frame of the gap. Does nothing when `frame` is at most one frame
  // after the newest observation.
  void our_re_update(const Xyah& z, std::uint64_t frame, const KalmanFilter& kf);

  // One frame ahead; a track that went through the previous frame unmatched
  // loses its hit streak.
  void predict(const KalmanFilter& kf);

  // Moves the state and every stored observation by the camera's motion.
  void apply_camera_motion(const CameraMotion& m);

  // Absorbs detection `det_index` of this frame (its embedding, if any, is
  // the caller's to add to `features`).
  void match(const RawDetection& det, std::size_t det_index, std::uint64_t frame,
             std::uint64_t delta_t, const KalmanFilter& kf);
};

// Appends a copy of `embedding` to `list`.
void append_embedding(EmbeddingList& list, std::span<const float> embedding);

}  // namespace kestrix::ocsort
