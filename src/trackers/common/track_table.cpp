/*
 * Fills the table column by column: start() empties it, then each add() appends one entry to every
 * column, so one index means the same track in all.
 */
#include "trackers/common/track_table.h"

#include "trackers/common/records.h"

namespace kestrix {
namespace {

Tlwh pinned(Tlwh b) {
  for (float& v : b) pin_nan(v);
  return b;
}

}  // namespace

void TrackTable::start(std::size_t tracks) {
  auto ready = [tracks](auto& column) {
    column.clear();
    column.reserve(tracks);
  };
  ready(track_ids);
  ready(phases);
  ready(boxes);
  ready(filter_boxes);
  ready(scores);
  ready(class_ids);
  ready(hits);
  ready(age);
  ready(frames_since_update);
  ready(det_indices);
}

void TrackTable::add(const TrackEntry& e) {
  float score = e.score;
  pin_nan(score);
  track_ids.push_back(e.track_id);
  phases.push_back(e.phase);
  boxes.push_back(pinned(e.box));
  filter_boxes.push_back(pinned(to_tlwh(e.mean)));
  scores.push_back(score);
  class_ids.push_back(e.class_id);
  hits.push_back(e.hits);
  age.push_back(e.age);
  frames_since_update.push_back(e.frames_since_update);
  // An index from an earlier frame is hidden: det_index 5 with frames_since_update 2 is stored as
  // -1.
  det_indices.push_back(e.frames_since_update == 0 ? e.det_index.value_or(-1) : -1);
}

}  // namespace kestrix
