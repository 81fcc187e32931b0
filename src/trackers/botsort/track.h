// BoT-SORT's detection and track records. The track keeps a smoothed,
// unit-length appearance vector besides its Kalman state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trackers/bytetrack/track.h"
#include "trackers/common/byte_cascade.h"
#include "trackers/common/kalman_track.h"
#include "trackers/common/records.h"
#include "utils/archive.h"
#include "utils/kalman.h"

namespace kestrix::botsort {

// One detection of the current frame.
struct Detection {
  std::int64_t det_index;  // position in the frame's detection list
  // The caller's embedding for this detection, as given (not normalised);
  // present exactly when the frame carries embeddings. It views the frame's
  // embedding list, which outlives the frame step.
  std::optional<std::span<const float>> embedding;
  Tlwh tlwh;
  std::int64_t class_id;
  float score;
};

// Weight of the old feature when a new embedding is blended in.
inline constexpr float kFeatureMomentum = 0.9f;

struct Track : KalmanTrack {
  using Detection = botsort::Detection;

  std::optional<std::int64_t> det_index;  // detection that last updated or started it
  // Smoothed appearance; absent until the track meets an embedding.
  std::optional<std::vector<float>> feature;
  Tlwh tlwh{};  // predicted (and camera-compensated) box while matching
  std::int64_t class_id = 0;  // class of the latest absorbed detection
  std::uint64_t track_id = 0;
  std::uint64_t start_frame = 0;  // the frame that started it
  std::uint64_t last_frame = 0;
  std::uint64_t hits = 0;  // detections absorbed, the first one included
  float score = 0.0f;
  TrackStatus status = TrackStatus::Tracked;

  template <class Ar>
  void fields(Ar& ar) {
    ar(static_cast<KalmanTrack&>(*this), det_index, feature, tlwh, class_id, track_id,
       start_frame, last_frame, hits, score, enum_field(status, TrackStatus::Lost));
  }

  // Takes a detection in, to continue a tracked track or revive a lost one:
  // Kalman update, the detection's box, score, class and index, and its
  // embedding blended into the feature.
  void absorb(const Detection& det, std::uint64_t frame, const KalmanFilter& kf);
  void update_matched(const Detection& det, std::uint64_t frame, const KalmanFilter& kf) {
    absorb(det, frame, kf);
  }
  void set_lost() { status = TrackStatus::Lost; }
  static Track start_track(const Detection& det, std::uint64_t id, std::uint64_t frame,
                              const KalmanFilter& kf);

 private:
  // feature := normalise(0.9 feature + 0.1 normalise(embedding)) over the
  // common prefix; the feature keeps its length. The first embedding becomes
  // the feature as it is, normalised.
  void blend_feature(std::span<const float> embedding);
};

static_assert(CascadeTrack<Track>);

}  // namespace kestrix::botsort
