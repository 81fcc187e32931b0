// TrackTrack: one combined cost over tracked and lost tracks and all
// detections, iterative mutual-best assignment, and track-aware
// initialisation of new tracks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trackers/common/records.h"
#include "trackers/common/track_table.h"
#include "trackers/common/track_ids.h"
#include "trackers/tracktrack/assignment.h"
#include "trackers/tracktrack/cost.h"
#include "trackers/tracktrack/track.h"
#include "utils/assignment.h"
#include "utils/geometry.h"
#include "utils/kalman.h"
#include "utils/overlap_index.h"

namespace kestrix::tracktrack {

struct Params {
  float det_thresh = 0.6f;          // detections above it are high-score
  float match_thresh = 0.7f;        // cost below which the first pass matches
  std::uint64_t track_buffer = 30;  // frames a track may go unmatched
  std::uint64_t min_hits = 3;       // detections needed to confirm a track
  float init_thresh = 0.7f;         // score a detection must exceed to start a track
  float tai_thresh = 0.55f;         // IoU above which a candidate is blocked
  float penalty_low = 0.2f;         // extra cost of a low-score detection
  float reduce_step = 0.05f;        // threshold drop after each matching pass
};

class Tracker {
 public:
  explicit Tracker(const Params& params) : params_(params) {}

  // One frame. Throws InvalidInput, before changing anything, when the
  // embeddings are neither absent nor one per detection.
  void update_with_camera_motion(std::span<const RawDetection> detections,
                                 const EmbeddingList& embeddings,
                                 const std::optional<CameraMotion>& camera_motion,
                                 std::vector<TrackRow>& rows);

  void update(const Frame& frame, std::vector<TrackRow>& rows) {
    update_with_camera_motion(frame.detections, frame.embeddings, frame.camera_motion, rows);
  }

  const std::vector<Track>& tracks() const { return tracks_; }
  std::uint64_t frame_count() const { return frame_count_; }
  std::uint64_t next_id() const { return next_id_; }
  // Every track, in list order: tracked and lost ones, then new ones.
  void view(TrackTable& out) const {
    out.start(tracks_.size());
    for (const Track& t : tracks_)
      out.add(stamped_entry(t, phase_of(t.state), t.box, t.kalman.mean, frame_count_));
  }

  // Saved state besides the parameters.
  template <class Ar>
  void fields(Ar& ar) {
    ar(tracks_, frame_count_, next_id_);
    check_track_ids(ar, next_id_, tracks_);
  }

 private:
  // Runs the assignment of `pool` against `candidates` and updates the
  // matched tracks; leaves the result in match_.
  void associate(std::span<Track> pool, std::span<const std::size_t> candidates,
                 std::size_t n_high, bool with_embeddings);
  // Starts tracks from the candidates that neither overlap a new or tracked
  // track nor a stronger candidate.
  void initialise();
  // Which candidates initialise() keeps, comparing every pair, or only the
  // overlapping ones when that gives the same.
  void suppress_every_pair();
  void suppress_indexed();

  Params params_;
  KalmanFilter kalman_filter_;
  std::vector<Track> tracks_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t next_id_ = 1;
  // Per-frame buffers, kept to avoid allocating every frame.
  std::vector<Det> dets_;
  std::vector<std::size_t> first_candidates_;  // high-score then low-score
  std::vector<std::size_t> remaining_high_;
  std::vector<std::size_t> init_candidates_;
  std::vector<char> eligible_;
  std::vector<Tlwh> blocking_;
  std::vector<Tlwh> candidate_boxes_;
  OverlapPairs blocking_pairs_;
  OverlapPairs candidate_pairs_;
  std::vector<Track> reordered_;
  CostMatrix cost_;
  std::vector<CostCell> cells_;
  CostCellScratch cell_scratch_;
  AssignmentScratch scratch_;
  MatchResult match_;
};

}  // namespace kestrix::tracktrack
