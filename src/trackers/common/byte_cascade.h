// The two-stage byte cascade shared by the ByteTrack and BoT-SORT trackers.
//
// Each frame the tracker predicts its tracks, splits the frame's detections
// into high and low ones by score and scores its tracks against the high
// detections. The cascade then continues tracks with high detections (stage
// 1, on the tracker's own cost) and keeps still-unmatched tracked tracks alive
// with low detections (stage 2, on box overlap alone), starts tracks from the
// confident leftovers, and decides which lost tracks are found again, kept
// waiting or given up.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "trackers/common/track_table.h"
#include "utils/assignment.h"
#include "utils/errors.h"
#include "utils/geometry.h"
#include "utils/kalman.h"

namespace kestrix {

enum class TrackStatus : std::uint8_t {
  Tracked,  // updated by a detection in its most recent frame
  Lost,     // missed its detection; waits in the lost list
};

// What the cascade needs of a track type. `T::Detection` is the record the
// track absorbs: a box `tlwh` and a `score` (plus whatever the track takes
// from it).
template <class T>
concept CascadeTrack = requires(T& t, const T& ct, const typename T::Detection& d,
                                std::uint64_t n, const KalmanFilter& kf) {
  { ct.status } -> std::convertible_to<TrackStatus>;
  { ct.tlwh } -> std::convertible_to<Tlwh>;
  { ct.last_frame } -> std::convertible_to<std::uint64_t>;
  { t.mean } -> std::same_as<Mean&>;
  { t.covariance } -> std::same_as<Covariance&>;
  { d.tlwh } -> std::convertible_to<Tlwh>;
  { d.score } -> std::convertible_to<float>;
  // Continues a tracked track, or revives a lost one, with a detection of
  // frame n: Kalman update on the detection's box, then the detection's box,
  // score and index, last_frame = n, status Tracked.
  t.update_matched(d, n, kf);
  t.set_lost();
  // A new Tracked track with id n from the detection, started in frame n.
  { T::start_track(d, n, n, kf) } -> std::same_as<T>;
};

// True when every track of `tracked` is Tracked and every one of `lost` Lost.
template <CascadeTrack T>
bool lists_agree(const std::vector<T>& tracked, const std::vector<T>& lost) {
  return std::all_of(tracked.begin(), tracked.end(),
                     [](const T& t) { return t.status == TrackStatus::Tracked; }) &&
         std::all_of(lost.begin(), lost.end(),
                     [](const T& t) { return t.status == TrackStatus::Lost; });
}

struct CascadeParams {
  float match_thresh;         // largest stage-1 cost accepted
  float second_match_thresh;  // largest stage-2 cost (1 - IoU) accepted
  float det_thresh;           // least score with which a detection starts a track
  std::uint64_t track_buffer; // frames a lost track waits to be found again
};

// Buffers of one cascade run, kept by the tracker so that frames stop
// allocating once they are large enough.
template <class T>
struct CascadeScratch {
  MatchResult first;
  MatchResult second;
  std::vector<std::size_t> remaining;  // pool rows taking part in stage 2
  std::vector<Tlwh> remaining_boxes;
  std::vector<Tlwh> low_boxes;
  std::vector<T> refound;
};

// Predicts every track one frame ahead, tracked ones first: a lost track's
// height velocity is zeroed first, and the box follows the predicted mean.
// `after_predict(track)` runs on each track right after its box is set (the
// place where a tracker compensates camera motion).
template <CascadeTrack T, class AfterPredict>
void predict_tracks(std::vector<T>& tracked, std::vector<T>& lost, const KalmanFilter& kf,
                    AfterPredict&& after_predict) {
  for (std::vector<T>* list : {&tracked, &lost}) {
    for (T& t : *list) {
      if (t.status != TrackStatus::Tracked) t.mean[7] = 0.0f;
      kf.predict_in_place(t.mean, t.covariance);
      t.tlwh = to_tlwh(t.mean);
      after_predict(t);
    }
  }
}

template <CascadeTrack T>
void predict_tracks(std::vector<T>& tracked, std::vector<T>& lost, const KalmanFilter& kf) {
  predict_tracks(tracked, lost, kf, [](T&) {});
}

// Moves the tracked tracks, then the lost ones, into `pool` and empties both
// lists. Returns the tracked count. The tracked list, the long one, changes
// place with the pool's buffer instead of being copied track by track.
template <CascadeTrack T>
std::size_t build_pool(std::vector<T>& tracked, std::vector<T>& lost, std::vector<T>& pool) {
  pool.clear();
  pool.swap(tracked);
  for (T& t : lost) pool.push_back(std::move(t));
  const std::size_t tracked_count = pool.size() - lost.size();
  lost.clear();
  return tracked_count;
}

// Stage-1 matching: greedy on `cost` with max cost `match_thresh`; when the
// pool or the high detections are empty, nothing matches and every row and
// column is unmatched.
void match_first_stage(const CostMatrix& cost, std::size_t pool_size, std::size_t high_size,
                       float match_thresh, MatchResult& out);

// The same matching for a tracker that gives only the cells that may be
// accepted: every pair left out must cost more than `match_thresh`; cells
// may be NaN (see greedy_match_cells). `cells` is reordered.
void match_first_stage_cells(std::vector<CostCell>& cells, std::size_t pool_size,
                             std::size_t high_size, float match_thresh, MatchResult& out);

// Associates the pool (tracked tracks, then lost ones, all predicted for
// `frame`; the first `tracked_count` came from the tracked list) with the
// frame's high and low detections. `cost` holds one row per pool entry and one
// column per high detection. Fills `tracked_out` with the new tracked list
// (stage-1 continued, stage-2 continued, new, then re-found tracks) and
// `lost_out` with the new lost list (lost this frame, then older lost tracks
// kept); both are expected empty. Started tracks take ids from `next_id`.
// The pool's entries are moved out.
//
// run_cascade matches stage 1 on `cost` (match_first_stage);
// run_cascade_matched is the same run for a tracker that has done the stage-1
// matching itself (`first`, as match_first_stage or match_first_stage_cells
// give it; it may be scratch.first, never scratch.second).
template <CascadeTrack T>
void run_cascade_matched(std::vector<T>& pool, std::size_t tracked_count,
                         std::span<const typename T::Detection> high,
                         std::span<const typename T::Detection> low, const MatchResult& first,
                         const CascadeParams& params, std::uint64_t frame,
                         const KalmanFilter& kf, std::uint64_t& next_id,
                         std::vector<T>& tracked_out, std::vector<T>& lost_out,
                         CascadeScratch<T>& scratch) {
  ensure(&first != &scratch.second, "byte cascade: stage-1 result shares the stage-2 buffer");
  ensure(tracked_count <= pool.size(), "byte cascade: tracked count exceeds the pool");
  ensure(tracked_out.empty() && lost_out.empty(), "byte cascade: result lists not empty");
  for (std::size_t r = 0; r < pool.size(); ++r) {
    const TrackStatus expected = r < tracked_count ? TrackStatus::Tracked : TrackStatus::Lost;
    ensure(pool[r].status == expected, "byte cascade: track status disagrees with its list");
  }
  std::vector<T>& active = tracked_out;
  std::vector<T>& refound = scratch.refound;
  refound.clear();

  // Stage 1: every track, tracked or lost, against the high detections on the
  // tracker's cost. Lost tracks matched here are found again.
  ensure(first.matches.size() + first.unmatched_rows.size() == pool.size() &&
             first.matches.size() + first.unmatched_cols.size() == high.size(),
         "byte cascade: stage-1 result does not fit the pool and the high detections");
  for (const auto& [r, c] : first.matches) {
    ensure(r < pool.size() && c < high.size(), "byte cascade: stage-1 match out of range");
    T& t = pool[r];
    const bool was_tracked = t.status == TrackStatus::Tracked;
    t.update_matched(high[c], frame, kf);
    (was_tracked ? active : refound).push_back(std::move(t));
  }

  // Stage 2: tracks that were tracked and missed every high detection try the
  // low detections on box overlap alone; lost tracks never take part.
  std::vector<std::size_t>& remaining = scratch.remaining;
  remaining.clear();
  scratch.remaining_boxes.clear();
  for (const std::size_t r : first.unmatched_rows) {
    ensure(r < pool.size(), "byte cascade: stage-1 unmatched row out of range");
    if (pool[r].status != TrackStatus::Tracked) continue;
    remaining.push_back(r);
    scratch.remaining_boxes.push_back(pool[r].tlwh);
  }
  scratch.low_boxes.clear();
  for (const auto& d : low) scratch.low_boxes.push_back(d.tlwh);
  MatchResult& second = scratch.second;
  iou_match(scratch.remaining_boxes, scratch.low_boxes, params.second_match_thresh, second);
  for (const auto& [i, c] : second.matches) {
    ensure(i < remaining.size() && c < low.size(), "byte cascade: stage-2 match out of range");
    T& t = pool[remaining[i]];
    t.update_matched(low[c], frame, kf);
    active.push_back(std::move(t));
  }

  // Tracked tracks missed by both stages become lost. Unmatched low
  // detections are dropped: a low detection never starts a track.
  for (const std::size_t i : second.unmatched_rows) {
    ensure(i < remaining.size(), "byte cascade: stage-2 unmatched row out of range");
    T& t = pool[remaining[i]];
    if (t.status == TrackStatus::Lost) continue;
    t.set_lost();
    lost_out.push_back(std::move(t));
  }

  // New tracks: unmatched high detections confident enough (a NaN score is
  // not below the threshold).
  for (const std::size_t c : first.unmatched_cols) {
    ensure(c < high.size(), "byte cascade: stage-1 unmatched column out of range");
    const auto& d = high[c];
    if (d.score < params.det_thresh) continue;
    active.push_back(T::start_track(d, next_id, frame, kf));
    next_id += 1;
  }

  // Lost tracks not found again wait while at most track_buffer frames have
  // passed since their last update; older ones are given up for good.
  for (const std::size_t r : first.unmatched_rows) {
    if (r < tracked_count) continue;
    T& t = pool[r];
    const std::uint64_t waited = frame - static_cast<std::uint64_t>(t.last_frame);
    if (waited <= params.track_buffer) lost_out.push_back(std::move(t));
  }

  // The new tracked list: continued and new tracks, then the re-found ones.
  for (T& t : refound) active.push_back(std::move(t));
  refound.clear();
}

// Fills `out` with the tracked tracks (confirmed), then the lost ones, each
// list in its order, as they stand after `frame`. T also has start_frame and
// hits.
template <CascadeTrack T>
void view_cascade(const std::vector<T>& tracked, const std::vector<T>& lost, std::uint64_t frame,
                  TrackTable& out) {
  out.start(tracked.size() + lost.size());
  for (const T& t : tracked) out.add(stamped_entry(t, TrackPhase::Confirmed, t.tlwh, t.mean, frame));
  for (const T& t : lost) out.add(stamped_entry(t, TrackPhase::Lost, t.tlwh, t.mean, frame));
}

// Associates as run_cascade_matched, matching stage 1 on `cost`.
template <CascadeTrack T>
void run_cascade(std::vector<T>& pool, std::size_t tracked_count,
                 std::span<const typename T::Detection> high,
                 std::span<const typename T::Detection> low, const CostMatrix& cost,
                 const CascadeParams& params, std::uint64_t frame, const KalmanFilter& kf,
                 std::uint64_t& next_id, std::vector<T>& tracked_out, std::vector<T>& lost_out,
                 CascadeScratch<T>& scratch) {
  match_first_stage(cost, pool.size(), high.size(), params.match_thresh, scratch.first);
  run_cascade_matched(pool, tracked_count, high, low, scratch.first, params, frame, kf, next_id,
                      tracked_out, lost_out, scratch);
}

}  // namespace kestrix
