// ByteTrack and BoT-SORT give the same rows, bit for bit, whether
// association costs only the overlapping pairs or every pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "equivalence.h"
#include "floats.h"
#include "trackers/botsort/tracker.h"
#include "trackers/bytetrack/tracker.h"

namespace kestrix {
namespace {

using testing::kInf;

using testing::expect_same_rows_both_ways;
using testing::sweep_scenes;
using testing::SweepCase;

// Comparisons with NaN are false, so a NaN threshold tells "cost <= thresh" from "!(cost >
// thresh)". Both ways of associating must treat it alike.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The largest float below 1. It is const rather than constexpr because std::nextafter is not
// constexpr before C++23.
const float kBelowOne = std::nextafter(1.0f, 0.0f);

// A pair of boxes without overlap has an IoU cost of exactly 1, and the match threshold is
// inclusive. Just below 1 such a pair can never match, so leaving it out is harmless; at 1 or
// above it can, and skipping it would change the rows. That is why the cases sit on both sides of
// 1.
TEST(ByteTrackEquivalence, SameRowsAsEveryPairOnGeneratedScenes) {
  const std::vector<SweepCase<bytetrack::Params>> cases{
      {"defaults", {}, 1500},
      {"match 0.5", {.match_thresh = 0.5f, .second_match_thresh = 0.3f}, 1500},
      {"match just below 1", {.match_thresh = kBelowOne, .second_match_thresh = kBelowOne}, 1500},
      {"match exactly 1", {.match_thresh = 1.0f, .second_match_thresh = 1.0f}, 1500},
      {"match above 1", {.match_thresh = 1.5f, .second_match_thresh = 2.0f}, 1500},
      {"match 0", {.match_thresh = 0.0f, .second_match_thresh = 0.0f}, 0},
      {"match negative", {.match_thresh = -0.5f, .second_match_thresh = -kInf}, 0},
      {"match NaN", {.match_thresh = kNaN, .second_match_thresh = kNaN}, 0},
      {"track_buffer 0, all high",
       {.track_thresh = 0.0f, .track_buffer = 0, .det_thresh = 0.0f},
       1500},
      {"NaN score thresholds", {.track_thresh = kNaN, .det_thresh = kNaN}, 0},
  };
  expect_same_rows_both_ways<bytetrack::Tracker>(cases, sweep_scenes(10, false));
}

// Appearance can lower a cost here, and proximity_thresh limits which pairs it may do so for. Once
// that limit reaches 1, pairs without overlap qualify too, so a cost of 1 from the boxes no longer
// rules them out. The cases therefore cross the limit 1 for proximity as well as for matching, and
// fields not named keep their defaults.
TEST(BotSortEquivalence, SameRowsAsEveryPairOnGeneratedScenes) {
  const std::vector<SweepCase<botsort::Params>> cases{
      {"defaults", {}, 1500},
      // Appearance lowers the cost of most overlapping pairs.
      {"appearance everywhere near", {.proximity_thresh = kBelowOne, .appearance_thresh = 2.0f},
       1500},
      {"proximity exactly 1", {.proximity_thresh = 1.0f, .appearance_thresh = 2.0f}, 1500},
      {"proximity above 1", {.proximity_thresh = 2.0f, .appearance_thresh = 0.5f}, 1500},
      {"proximity NaN", {.proximity_thresh = kNaN, .appearance_thresh = 0.5f}, 1500},
      {"proximity negative", {.proximity_thresh = -1.0f}, 1500},
      {"appearance NaN", {.appearance_thresh = kNaN}, 1500},
      {"appearance 0", {.appearance_thresh = 0.0f}, 1500},
      {"match just below 1", {.match_thresh = kBelowOne, .proximity_thresh = 0.9f}, 1500},
      {"match exactly 1", {.match_thresh = 1.0f}, 1500},
      {"match above 1", {.match_thresh = 1.5f, .proximity_thresh = 0.9f}, 1500},
      {"match 0", {.match_thresh = 0.0f, .appearance_thresh = 1.0f}, 0},
      {"match negative", {.match_thresh = -0.5f, .second_match_thresh = -1.0f}, 0},
      {"match NaN", {.match_thresh = kNaN, .second_match_thresh = kNaN}, 0},
      {"track_buffer 0, all high", {.track_thresh = 0.0f, .track_buffer = 0, .det_thresh = 0.0f},
       1500},
  };
  expect_same_rows_both_ways<botsort::Tracker>(cases, sweep_scenes(10, true));
}

}  // namespace
}  // namespace kestrix
