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
  std::uint64_t start_frame = 0;  // the frame that started it
  std::uint64_t last_frame = 0;
  std::uint64_t hits = 0;  // detections absorbed, the first one included
  Mean mean{};
  Covariance covariance{};
  float score = 0.0f;
  TrackStatus status = TrackStatus::Tracked;

  template <class Ar>
  void fields(Ar& ar) {
    ar(det_index, tlwh, class_id, track_id, start_frame, last_frame, hits, mean, covariance,
       score, enum_field(status, TrackStatus::Lost));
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

// What a track of the byte cascade takes from a detection, shared with the
// trackers whose tracks extend ByteTrack's (BoT-SORT). T has Track's members
// (mean and covariance included), D Detection's.

// A new Tracked track with id `id` started in `frame`: the detection's box,
// score, class and index, a Kalman state started from the box, one hit.
template <class T, class D>
T start_from(const D& det, std::uint64_t id, std::uint64_t frame, const KalmanFilter& kf) {
  const Gaussian g = kf.initiate(to_xyah(det.tlwh));
  T t;
  t.track_id = id;
  t.det_index = det.det_index;
  t.tlwh = det.tlwh;
  t.class_id = det.class_id;
  t.score = det.score;
  t.mean = g.mean;
  t.covariance = g.covariance;
  t.start_frame = frame;
  t.last_frame = frame;
  t.hits = 1;
  t.status = TrackStatus::Tracked;
  return t;
}

// Continues (or revives) `t` with a detection of `frame`: Kalman update on
// the detection's box, then its box, score and index, one more hit, Tracked.
template <class T, class D>
void continue_with(T& t, const D& det, std::uint64_t frame, const KalmanFilter& kf) {
  kf.update_in_place(t.mean, t.covariance, to_xyah(det.tlwh));
  t.det_index = det.det_index;
  t.tlwh = det.tlwh;
  t.score = det.score;
  t.last_frame = frame;
  t.hits += 1;
  t.status = TrackStatus::Tracked;
}

}  // namespace kestrix::bytetrack
