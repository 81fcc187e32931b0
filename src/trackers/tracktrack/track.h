// The detection and track records of TrackTrack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trackers/common/kalman_track.h"
#include "trackers/common/track_table.h"
#include "utils/geometry.h"
#include "utils/archive.h"
#include "utils/kalman.h"

namespace kestrix::tracktrack {

// One detection of the current frame, as the association sees it.
struct Det {
  // The detection's embedding when the frame has embeddings, else absent.
  // A view into the frame's embedding list, valid for the frame.
  std::optional<std::span<const float>> feature;
  float feature_norm = 0.0f;  // l2_norm of `feature`, computed once per frame
  Tlwh box;
  std::int64_t class_id;
  float score;
};

enum class TrackState : std::uint8_t { New, Tracked, Lost, Removed };

// New is tentative; a track is Removed within its frame.
inline TrackPhase phase_of(TrackState s) {
  if (s == TrackState::Tracked) return TrackPhase::Confirmed;
  return s == TrackState::Lost ? TrackPhase::Lost : TrackPhase::Tentative;
}

struct Track {
  // Position, in its frame's detection list, of the detection that last
  // updated or created the track.
  std::optional<std::int64_t> det_index;
  // Running appearance, of unit length when present.
  std::optional<std::vector<float>> smooth_feature;
  // The predicted (or camera-compensated) box until matched, then the
  // matched detection's own box.
  Tlwh box;
  std::int64_t class_id;
  std::uint64_t track_id;
  std::uint64_t hits;         // detections absorbed, the creating one included
  std::uint64_t start_frame;  // frame of creation
  std::uint64_t last_frame;   // frame of creation or of the last match
  KalmanTrack kalman;
  float score;       // the last matched detection's score
  float prev_score;  // the one before it
  TrackState state;

  // Saved state. Removed tracks are dropped within their frame.
  template <class Ar>
  void fields(Ar& ar) {
    ar(det_index, smooth_feature, box, class_id, track_id, hits, start_frame, last_frame, kalman,
       score, prev_score, enum_field(state, TrackState::Lost));
  }

  // Absorbs a matched detection: Kalman correction, bookkeeping, state by
  // hits, and the score-weighted running appearance.
  void update(const Det& det, const KalmanFilter& kf, std::uint64_t frame_count,
              std::uint64_t min_hits);
};

}  // namespace kestrix::tracktrack
