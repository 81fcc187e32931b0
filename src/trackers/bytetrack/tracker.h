// ByteTrack: the byte cascade on box overlap, with tracks keeping the class
// of the detection that started them.
#pragma once

#include <cstdint>
#include <vector>

#include "trackers/bytetrack/track.h"
#include "trackers/bytetrack/track_lists.h"
#include "trackers/common/records.h"

namespace kestrix::bytetrack {

struct Params {
  float track_thresh = 0.5f;         // least score of a high detection
  std::uint64_t track_buffer = 30;   // frames a lost track waits to be found again
  float match_thresh = 0.8f;         // largest stage-1 cost (1 - IoU)
  float det_thresh = 0.6f;           // least score that starts a track
  float second_match_thresh = 0.5f;  // largest stage-2 cost (1 - IoU)
};

class Tracker : public TrackLists<Track> {
 public:
  explicit Tracker(const Params& params) : params_(params) {}

  // One frame: split, predict, score, run the cascade, report.
  void update(const Frame& frame, std::vector<TrackRow>& rows);

 private:
  Params params_;
};

}  // namespace kestrix::bytetrack
