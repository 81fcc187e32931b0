// ByteTrack's track record, and the detection record it absorbs.
#pragma once

#include <cstdint>
#include <optional>

#include "trackers/common/byte_cascade.h"
#include "trackers/common/records.h"
#include "utils/archive.h"
#include "utils/kalman.h"

namespace kestrix::bytetrack {

// One detection of the current frame: the members of a track that a
// detection supplies, without the Kalman state it does not have.
struct Detection {
  std::int64_t det_index;
  Tlwh tlwh;
  float score;
  std::int64_t class_id;
};

struct Track {
  using Detection = bytetrack::Detection;

  std::optional<std::int64_t> det_index;  // detection that last updated or started it
  Tlwh tlwh{};                // predicted box while matching; absorbed box after
  std::int64_t class_id = 0;  // class of the detection that started the track
  std::uint64_t track_id = 0;
  std::uint64_t last_frame = 0;
  Mean mean{};
  Covariance covariance{};
  float score = 0.0f;
  TrackStatus status = TrackStatus::Tracked;

  template <class Ar>
  void fields(Ar& ar) {
    ar(det_index, tlwh, class_id, track_id, last_frame, mean, covariance, score,
       enum_field(status, TrackStatus::Lost));
  }

  // Writes the detection record of the frame's detection at `index` into
  // `out` in place (see append_row).
  static void detection(const RawDetection& d, std::int64_t index, Detection& out);

  // Continues (or revives) the track with a detection: Kalman update, then
  // the detection's box, score and index. The class stays.
  void update_matched(const Detection& det, std::uint64_t frame, const KalmanFilter& kf);
  void set_lost() { status = TrackStatus::Lost; }
  static Track start_track(const Detection& det, std::uint64_t id, std::uint64_t frame,
                            const KalmanFilter& kf);
};

static_assert(CascadeTrack<Track>);

}  // namespace kestrix::bytetrack
