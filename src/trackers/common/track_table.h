// A read-only picture of every track a tracker holds after its last frame,
// one column per field, one entry per track in the tracker's own order.
// Each tracker fills it from its lists (its `view` member); nothing in it
// refers back to the tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "utils/geometry.h"
#include "utils/kalman.h"

namespace kestrix {

// Where a track stands, whatever the tracker calls its states.
enum class TrackPhase : std::uint8_t {
  Tentative = 0,  // started, not reported yet: waits for more detections
  Confirmed = 1,  // reported in the last frame
  Lost = 2,       // reported before, unmatched in the last frame; may be found again
};

// What a tracker knows of one track, as it hands it to TrackTable::add.
struct TrackEntry {
  std::uint64_t track_id;
  TrackPhase phase;
  Tlwh box;    // the box the tracker would report for the track
  Mean mean;   // the Kalman filter's state; a prediction when unmatched
  float score;  // the last absorbed detection's
  std::int64_t class_id;
  std::uint64_t hits;                 // detections absorbed, the first one included
  std::uint64_t age;                  // frames since the track started (0 in that frame)
  std::uint64_t frames_since_update;  // 0 when matched in the last frame
  std::optional<std::int64_t> det_index;  // the last absorbed detection's
};

class TrackTable {
 public:
  std::vector<std::uint64_t> track_ids;
  std::vector<TrackPhase> phases;
  std::vector<Tlwh> boxes;
  std::vector<Tlwh> filter_boxes;  // the Kalman mean as top-left x, y, width, height
  std::vector<float> scores;
  std::vector<std::int64_t> class_ids;
  std::vector<std::uint64_t> hits;
  std::vector<std::uint64_t> age;
  std::vector<std::uint64_t> frames_since_update;
  // The position of the track's detection in the last frame's list; -1 when
  // the track was not matched in the last frame.
  std::vector<std::int64_t> det_indices;

  std::size_t size() const { return track_ids.size(); }

  // Empties every column and makes room for `tracks` entries; a table
  // reused call after call stops allocating once it is large enough.
  void start(std::size_t tracks);

  // Appends one track. Every NaN in the boxes and the score becomes the one
  // quiet NaN, as in reported rows.
  void add(const TrackEntry& e);
};

// The phase of a track of a tracker that confirms a track once and keeps it
// confirmed until deleting it: confirmed and unmatched in the last frame is lost.
inline TrackPhase confirmed_phase(bool confirmed, std::uint64_t frames_since_update) {
  if (!confirmed) return TrackPhase::Tentative;
  return frames_since_update == 0 ? TrackPhase::Confirmed : TrackPhase::Lost;
}

// Frames from frame `then` to frame `now`; 0 when `then` is not before `now`
// (which only a forged state can give).
inline std::uint64_t frames_since(std::uint64_t then, std::uint64_t now) {
  return now > then ? now - then : 0;
}

// The entry of a track that counts its own age (1 in its first frame) and
// frames since its last update, of a tracker that keeps a track confirmed,
// once confirmed, until deleting it (SORT, OC-SORT, DeepSORT).
template <class T>
TrackEntry counted_entry(const T& t, bool confirmed, const Tlwh& box, const Mean& mean) {
  return {.track_id = t.track_id,
          .phase = confirmed_phase(confirmed, t.time_since_update),
          .box = box,
          .mean = mean,
          .score = t.score,
          .class_id = t.class_id,
          .hits = t.hits,
          .age = frames_since(1, t.age),
          .frames_since_update = t.time_since_update,
          .det_index = t.det_index};
}

// The entry of a track stamped with the frame that started it and the frame
// of its last update, as it stands after `frame` (ByteTrack, BoT-SORT,
// TrackTrack).
template <class T>
TrackEntry stamped_entry(const T& t, TrackPhase phase, const Tlwh& box, const Mean& mean,
                         std::uint64_t frame) {
  return {.track_id = t.track_id,
          .phase = phase,
          .box = box,
          .mean = mean,
          .score = t.score,
          .class_id = t.class_id,
          .hits = t.hits,
          .age = frames_since(t.start_frame, frame),
          .frames_since_update = frames_since(t.last_frame, frame),
          .det_index = t.det_index};
}

}  // namespace kestrix
